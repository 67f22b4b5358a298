#include "log/kafka_sink.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace korvu::log {
namespace {

// What a waiting Write learns about its record. Shared between the writing thread and the
// delivery-report callback, so that either may finish last.
struct Delivery {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  std::string errstr;
};

using DeliveryToken = std::shared_ptr<Delivery>;

// Hands each delivery report to the thread waiting for that record. Stateless: the record
// carries its own Delivery as the message opaque, so one instance serves every producer.
class DeliveryReports final : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& message) override {
    std::unique_ptr<DeliveryToken> token(static_cast<DeliveryToken*>(message.msg_opaque()));
    if (!token) return;
    Delivery& d = **token;
    std::lock_guard<std::mutex> lock(d.mu);
    d.err = message.err();
    if (d.err != RdKafka::ERR_NO_ERROR) d.errstr = message.errstr();
    d.done = true;
    d.cv.notify_all();
  }
};

DeliveryReports g_delivery_reports;

// Extra time, beyond the message timeout, that a Write waits for a delivery report before
// it stops waiting. The client always reports; this only guards against a lost report.
constexpr std::chrono::seconds kReportGrace{10};

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

[[noreturn]] void FailConnect(const std::string& detail) {
  throw std::runtime_error("connect kafka failed: " + detail + "\n");
}

}  // namespace

std::unique_ptr<RdKafka::Conf> KafkaProducerConf(const std::vector<std::string>& addrs,
                                                 const KafkaSinkOptions& options,
                                                 std::string& error) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  const std::string message_timeout = std::to_string(options.message_timeout.count());
  const std::pair<const char*, std::string> settings[] = {
      {"bootstrap.servers", Join(addrs)},
      {"client.id", "korvu-server"},
      {"acks", "all"},
      {"linger.ms", "0"},
      {"message.timeout.ms", message_timeout},
      {"request.timeout.ms", message_timeout},
      {"reconnect.backoff.ms", "100"},
      {"reconnect.backoff.max.ms", "500"},
      {"log_level", "0"},
  };
  for (const auto& [name, value] : settings) {
    if (conf->set(name, value, error) != RdKafka::Conf::CONF_OK) return nullptr;
  }
  if (options.idempotence && conf->set("enable.idempotence", "true", error) != RdKafka::Conf::CONF_OK) {
    return nullptr;
  }
  if (conf->set("dr_cb", &g_delivery_reports, error) != RdKafka::Conf::CONF_OK) return nullptr;
  return conf;
}

std::unique_ptr<LogKafka> ConnectLogKafka(const LogKafkaConfig& config,
                                          const KafkaSinkOptions& options) {
  if (config.Addrs.empty()) FailConnect("no broker addresses");
  std::string error;
  std::unique_ptr<RdKafka::Conf> conf = KafkaProducerConf(config.Addrs, options, error);
  if (!conf) FailConnect(error);
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), error));
  if (!producer) FailConnect(error);

  // The producer connects lazily; ask for the log topic's metadata to learn now whether
  // any broker answers (and to have the partition leader known before the first entry).
  std::unique_ptr<RdKafka::Topic> topic(
      RdKafka::Topic::create(producer.get(), config.Topic, nullptr, error));
  if (!topic) FailConnect("topic " + config.Topic + ": " + error);
  RdKafka::Metadata* metadata = nullptr;
  const RdKafka::ErrorCode rc = producer->metadata(
      false, topic.get(), &metadata, static_cast<int>(options.connect_timeout.count()));
  std::unique_ptr<RdKafka::Metadata> owned(metadata);
  if (rc != RdKafka::ERR_NO_ERROR) {
    FailConnect("no broker of " + Join(config.Addrs) +
                " answered a metadata request (waited up to " +
                std::to_string(options.connect_timeout.count()) + " ms): " + RdKafka::err2str(rc));
  }
  topic.reset();
  return std::make_unique<LogKafka>(config.Topic, std::move(producer), config.Partition,
                                    options.message_timeout);
}

LogKafka::LogKafka(std::string topic, std::unique_ptr<RdKafka::Producer> producer,
                   int32_t partition, std::chrono::milliseconds message_timeout)
    : Topic(std::move(topic)),
      Producer(std::move(producer)),
      Partition(partition),
      message_timeout_(message_timeout) {
  topic_handle_.reset(RdKafka::Topic::create(Producer.get(), Topic, nullptr, topic_error_));
  if (!topic_handle_) topic_error_ = "kafka topic " + Topic + ": " + topic_error_;
  poller_ = std::thread([this] { PollLoop(); });
}

LogKafka::~LogKafka() {
  const int timeout_ms = static_cast<int>(message_timeout_.count());
  if (Producer->flush(timeout_ms) != RdKafka::ERR_NO_ERROR) {
    // Records that still have no report are given up, so that their reports (and the
    // memory they carry) are released before the producer goes.
    Producer->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    Producer->flush(timeout_ms);
  }
  stopping_.store(true, std::memory_order_relaxed);
  poller_.join();
  Producer->poll(0);
  topic_handle_.reset();
}

void LogKafka::PollLoop() {
  while (!stopping_.load(std::memory_order_relaxed)) Producer->poll(100);
}

std::string LogKafka::Write(std::string_view entry) {
  std::vector<std::string> errors;
  WriteEach({entry}, errors);
  return std::move(errors[0]);
}

void LogKafka::WriteEach(const std::vector<std::string_view>& entries, std::vector<std::string>& errors) {
  errors.assign(entries.size(), std::string());
  if (!topic_handle_) {
    for (auto& e : errors) e = topic_error_;
    return;
  }
  const std::string where = "topic " + Topic + " partition " + std::to_string(Partition);
  // Every record goes out first; null where the producer refused it.
  std::vector<std::shared_ptr<Delivery>> sent(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    auto delivery = std::make_shared<Delivery>();
    auto token = std::make_unique<DeliveryToken>(delivery);
    // RK_MSG_COPY: the entry buffer belongs to the logging thread and is reused at once.
    const RdKafka::ErrorCode rc = Producer->produce(
        topic_handle_.get(), Partition, RdKafka::Producer::RK_MSG_COPY,
        const_cast<char*>(entries[i].data()), entries[i].size(), nullptr, 0, token.get());
    if (rc != RdKafka::ERR_NO_ERROR) {
      errors[i] = "kafka: send to " + where + " refused: " + RdKafka::err2str(rc);
      continue;
    }
    static_cast<void>(token.release());  // now owned by the delivery report
    sent[i] = std::move(delivery);
    awaiting_.fetch_add(1, std::memory_order_relaxed);
  }
  // Then their reports. Each record has its message timeout from when it was produced, so
  // one deadline from now covers them all.
  const auto deadline = std::chrono::steady_clock::now() + message_timeout_ + kReportGrace;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!sent[i]) continue;
    Delivery& d = *sent[i];
    std::unique_lock<std::mutex> lock(d.mu);
    const bool reported = d.cv.wait_until(lock, deadline, [&] { return d.done; });
    awaiting_.fetch_sub(1, std::memory_order_relaxed);
    if (!reported) {
      errors[i] = "kafka: no delivery report for " + where;
    } else if (d.err != RdKafka::ERR_NO_ERROR) {
      errors[i] = "kafka: send to " + where + " failed: " + d.errstr;
    }
  }
}

}  // namespace korvu::log
