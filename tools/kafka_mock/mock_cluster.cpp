/*
 * Runs a Kafka cluster inside this process through librdkafka's C mock API and reads partitions
 * back through its C++ consumer. The calls that change the cluster forward to the mock and turn
 * its error code into text, where an empty string means success. A reader shares only the
 * bootstrap string with the cluster, so it connects as a client and meets the same outages and
 * delays. Next does the reading and the offset bookkeeping; Read repeats it.
 */
#include "kafka_mock/mock_cluster.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <stdexcept>

namespace korvu::kafka_mock {
namespace {

std::string ErrText(rd_kafka_resp_err_t err) {
  return err == RD_KAFKA_RESP_ERR_NO_ERROR ? std::string() : rd_kafka_err2str(err);
}

// Empty pieces are dropped: "a:1,,b:2," gives two entries, an empty list none.
std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = list.find(',', start);
    const size_t end = comma == std::string::npos ? list.size() : comma;
    if (end > start) out.push_back(list.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

MockCluster::MockCluster(int brokers) : brokers_(brokers) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The handle only hosts the cluster; keep its own chatter off standard error.
  rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof(errstr));
  // A successful rd_kafka_new takes ownership of conf; after a failure it still belongs to the
  // caller, who must destroy it.
  handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
  if (handle_ == nullptr) {
    rd_kafka_conf_destroy(conf);
    throw std::runtime_error(std::string("mock cluster handle: ") + errstr);
  }
  cluster_ = rd_kafka_mock_cluster_new(handle_, brokers);
  if (cluster_ == nullptr) {
    // The destructor does not run when a constructor throws, so the handle is released here.
    rd_kafka_destroy(handle_);
    throw std::runtime_error("mock cluster: cannot create brokers");
  }
}

MockCluster::~MockCluster() {
  // The cluster runs on the handle, so it has to go first.
  rd_kafka_mock_cluster_destroy(cluster_);
  rd_kafka_destroy(handle_);
}

std::string MockCluster::Bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }

std::vector<std::string> MockCluster::BootstrapList() const { return Split(Bootstraps()); }

std::string MockCluster::CreateTopic(const std::string& topic, int partitions) {
  // A partition cannot have more replicas than there are brokers: 2 brokers give 2 replicas, 5
  // give 3.
  const int replication = brokers_ < 3 ? brokers_ : 3;
  return ErrText(rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, replication));
}

std::string MockCluster::SetDown(int32_t id) {
  return ErrText(rd_kafka_mock_broker_set_down(cluster_, id));
}

std::string MockCluster::SetUp(int32_t id) {
  return ErrText(rd_kafka_mock_broker_set_up(cluster_, id));
}

std::string MockCluster::SetRtt(std::chrono::milliseconds rtt, int32_t id) {
  return ErrText(rd_kafka_mock_broker_set_rtt(cluster_, id, static_cast<int>(rtt.count())));
}

std::string MockCluster::DelayProduceRequests(int32_t id, size_t count, std::chrono::milliseconds rtt) {
  constexpr int16_t kProduce = 0;  // the Kafka protocol's ApiKey of Produce
  std::string err;
  // Each push queues one entry that delays one reply without an error. A failed push ends the
  // loop; entries already queued stay.
  for (size_t i = 0; i < count && err.empty(); ++i) {
    err = ErrText(rd_kafka_mock_broker_push_request_error_rtts(cluster_, id, kProduce, 1, RD_KAFKA_RESP_ERR_NO_ERROR,
                                                               static_cast<int>(rtt.count())));
  }
  return err;
}

PartitionReader::PartitionReader(const std::string& bootstraps, const std::string& topic,
                                 int32_t partition)
    : topic_(topic), partition_(partition) {
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  // The consumer needs a group.id, but the partition is assigned by hand, so readers sharing the
  // group do not divide partitions among themselves. "earliest" applies when the wanted offset has
  // left the log: reading goes on at the oldest record there.
  if (conf->set("bootstrap.servers", bootstraps, err) != RdKafka::Conf::CONF_OK ||
      conf->set("group.id", "korvu-partition-reader", err) != RdKafka::Conf::CONF_OK ||
      conf->set("enable.auto.commit", "false", err) != RdKafka::Conf::CONF_OK ||
      conf->set("auto.offset.reset", "earliest", err) != RdKafka::Conf::CONF_OK ||
      conf->set("reconnect.backoff.max.ms", "500", err) != RdKafka::Conf::CONF_OK ||
      conf->set("log_level", "0", err) != RdKafka::Conf::CONF_OK) {
    throw std::runtime_error("partition reader: " + err);
  }
  consumer_.reset(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!consumer_) throw std::runtime_error("partition reader: " + err);
  std::vector<RdKafka::TopicPartition*> parts{
      RdKafka::TopicPartition::create(topic, partition, RdKafka::Topic::OFFSET_BEGINNING)};
  const RdKafka::ErrorCode rc = consumer_->assign(parts);
  // Freed before the result is checked, so that the throw below does not leak it.
  RdKafka::TopicPartition::destroy(parts);
  if (rc != RdKafka::ERR_NO_ERROR) {
    throw std::runtime_error("partition reader: assign: " + RdKafka::err2str(rc));
  }
}

PartitionReader::~PartitionReader() { consumer_->close(); }

int64_t PartitionReader::HighWatermark(std::chrono::milliseconds timeout) {
  int64_t low = -1;
  int64_t high = -1;
  const RdKafka::ErrorCode rc = consumer_->query_watermark_offsets(
      topic_, partition_, &low, &high, static_cast<int>(timeout.count()));
  return rc == RdKafka::ERR_NO_ERROR ? high : -1;
}

bool PartitionReader::Next(std::string& value, bool& key_present,
                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // An empty poll and an error event, such as a lost broker, both lead to another poll until the
    // deadline.
    std::unique_ptr<RdKafka::Message> m(consumer_->consume(100));
    if (!m || m->err() != RdKafka::ERR_NO_ERROR) continue;
    // A jump in the offsets counts as dropped records: expecting 40 and getting 55 adds 15. The
    // count starts at offset 0, so records gone before the first read are included.
    if (m->offset() > next_offset_) skipped_ += m->offset() - next_offset_;
    next_offset_ = m->offset() + 1;
    // The offset has already moved on, so a record without a value is not counted as a gap later.
    if (m->payload() == nullptr) continue;
    value.assign(static_cast<const char*>(m->payload()), m->len());
    key_present = m->key_pointer() != nullptr;
    return true;
  }
  return false;
}

// The timeout starts anew for each record; it does not bound the whole call.
std::vector<std::string> PartitionReader::Read(size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::string> out;
  std::string value;
  bool key_present = false;
  while (out.size() < count && Next(value, key_present, timeout)) out.push_back(value);
  return out;
}

}  // namespace korvu::kafka_mock
