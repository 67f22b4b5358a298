#pragma once

#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/config.h"
#include "log/sink.h"

namespace korvu::log {

// Time limits of the Kafka sink. The defaults keep start-up and every logging call
// bounded when the brokers are unreachable.
struct KafkaSinkOptions {
  // How long start-up waits for a broker to answer a metadata request.
  std::chrono::milliseconds connect_timeout{3000};
  // How long one record may take to be acknowledged (retries included) before the
  // logging call gives up on it and reports a write error.
  std::chrono::milliseconds message_timeout{5000};
  // The producer's retries never write a record twice or out of order (the audit journal
  // wants this; log entries do without).
  bool idempotence = false;
};

// The Kafka sink: every entry becomes one record without key whose value is the complete
// encoded entry, sent to `Topic` and `Partition` and acknowledged by all in-sync replicas.
//
// Write is synchronous and safe from many threads at once: each call produces its own
// record and waits for that record's delivery report only, so a slow or dead broker holds
// up exactly the threads that are logging at that moment and nothing else. No lock is
// held while waiting. A background thread serves the producer's delivery reports.
class LogKafka final : public Writer {
 public:
  // Takes a producer created with KafkaProducerConf (its delivery reports must reach this
  // sink). `message_timeout` must be the producer's message.timeout.ms.
  LogKafka(std::string topic, std::unique_ptr<RdKafka::Producer> producer, int32_t partition,
           std::chrono::milliseconds message_timeout);
  // Waits up to the message timeout for records still in flight, then closes the producer.
  ~LogKafka() override;
  LogKafka(const LogKafka&) = delete;
  LogKafka& operator=(const LogKafka&) = delete;

  // Sends one entry and waits for its acknowledgement. Returns an empty string, or the
  // producer's error text when the record was refused, failed or timed out.
  std::string Write(std::string_view entry) override;
  // Sends every entry, then waits for their acknowledgements: one round trip to the brokers
  // for the lot rather than one per entry, with the same errors per entry as Write.
  void WriteEach(const std::vector<std::string_view>& entries, std::vector<std::string>& errors) override;
  // Records handed to the producer whose writer still waits for their report: the sink's
  // own records only, unlike the producer's queue length, which counts its requests too.
  int64_t Awaiting() const { return awaiting_.load(std::memory_order_relaxed); }

  const std::string Topic;
  const std::unique_ptr<RdKafka::Producer> Producer;
  const int32_t Partition;

 private:
  void PollLoop();

  std::unique_ptr<RdKafka::Topic> topic_handle_;
  std::string topic_error_;  // why topic_handle_ is null
  const std::chrono::milliseconds message_timeout_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> awaiting_{0};
  std::thread poller_;
};

// The producer configuration of the sink for `addrs` (bootstrap brokers, host:port):
// acks=all, linger.ms=0 so that a synchronous send is not held back waiting for company,
// bounded message and request timeouts, a short reconnect back-off so that sends
// resume soon after the brokers return, and the sink's delivery-report callback.
// The client's own log lines are silenced (log_level 0) and no error callback is set:
// every failed entry already produces a write-error line, the client's chatter would not
// be in the logger's format, and routing it through the logger could loop back here.
// Returns null and sets `error` when a setting is refused.
std::unique_ptr<RdKafka::Conf> KafkaProducerConf(const std::vector<std::string>& addrs,
                                                 const KafkaSinkOptions& options,
                                                 std::string& error);

// Creates the producer, checks that a broker answers a metadata request within
// `options.connect_timeout`, and returns the sink. Throws std::runtime_error with the
// text "connect kafka failed: <detail>\n" when the producer cannot be created or no
// broker answers in time.
std::unique_ptr<LogKafka> ConnectLogKafka(const LogKafkaConfig& config,
                                          const KafkaSinkOptions& options = {});

}  // namespace korvu::log
