#pragma once

#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace korvu::kafka_mock {

// A Kafka cluster of `brokers` mock brokers listening on localhost, hosted by librdkafka
// inside this process. Brokers can be taken down and brought back to simulate outages.
// Not copyable; destroying it closes the brokers.
class MockCluster {
 public:
  explicit MockCluster(int brokers = 1);
  ~MockCluster();
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  // "host:port,host:port,...", for bootstrap.servers.
  std::string Bootstraps() const;
  std::vector<std::string> BootstrapList() const;
  int brokers() const { return brokers_; }

  // Creates `topic` with `partitions` partitions. Returns an empty string or the error.
  std::string CreateTopic(const std::string& topic, int partitions);

  // Disconnects broker `id` (1..brokers, or -1 for all) and refuses new connections,
  // or accepts them again. Returns an empty string or the error.
  std::string SetDown(int32_t id = -1);
  std::string SetUp(int32_t id = -1);
  // Delays every reply of broker `id` (-1: all) by `rtt`.
  std::string SetRtt(std::chrono::milliseconds rtt, int32_t id = -1);
  // Delays the answers to the next `count` produce requests that broker `id` receives by
  // `rtt` each (they succeed); then clears nothing else. A client that sends its records
  // in one request waits once, one that confirms each record before the next waits per record.
  std::string DelayProduceRequests(int32_t id, size_t count, std::chrono::milliseconds rtt);

 private:
  int brokers_;
  rd_kafka_s* handle_ = nullptr;
  rd_kafka_mock_cluster_s* cluster_ = nullptr;
};

// A consumer of one topic partition from its first record, for reading back what a
// producer sent.
class PartitionReader {
 public:
  // Throws std::runtime_error when the consumer cannot be created.
  PartitionReader(const std::string& bootstraps, const std::string& topic, int32_t partition);
  ~PartitionReader();
  PartitionReader(const PartitionReader&) = delete;
  PartitionReader& operator=(const PartitionReader&) = delete;

  // The offset the next record of the partition will get (the number of records stored
  // so far), asked of the partition leader; -1 when it does not answer within `timeout`.
  int64_t HighWatermark(std::chrono::milliseconds timeout);

  // The values of the next records, until `count` have been read or `timeout` has passed
  // without one arriving.
  std::vector<std::string> Read(size_t count, std::chrono::milliseconds timeout);

  // The next record's value, or false when none arrives within `timeout`. Records
  // without a value are skipped. `key_present` tells whether the record had a key.
  bool Next(std::string& value, bool& key_present, std::chrono::milliseconds timeout);

  // Records this reader never saw: the mock cluster keeps a bounded log per partition and
  // drops its oldest records, so a reader that falls far behind finds them gone. It then
  // goes on from the oldest record left and counts the gap here.
  int64_t Skipped() const { return skipped_; }

 private:
  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;
  int64_t next_offset_ = 0;
  int64_t skipped_ = 0;
  std::string topic_;
  int32_t partition_;
};

}  // namespace korvu::kafka_mock
