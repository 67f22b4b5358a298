#include "log/kafka_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kafka_mock/mock_cluster.h"
#include "log/console.h"
#include "log/logger.h"
#include "log/rotating_file.h"
#include "sink_test_util.h"
#include "support/refusing_port.h"

namespace korvu::log {
namespace {

using kafka_mock::MockCluster;
using kafka_mock::PartitionReader;
using testing::CountOf;
using testing::ReadFile;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr char kTopic[] = "korvu-log";

LogKafkaConfig KafkaConfig(const MockCluster& cluster, int32_t partition) {
  LogKafkaConfig c;
  c.Enable = true;
  c.Topic = kTopic;
  c.Partition = partition;
  c.Addrs = cluster.BootstrapList();
  return c;
}

// Splits concatenated entries into lines, keeping each line feed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string Concat(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// The file and Kafka sinks share the plain encoder, so the records consumed back are
// the file's bytes, entry for entry: multi-line error entries and non-ASCII text included.
TEST(LogKafkaTest, RecordsEqualTheFileEntriesByteForByte) {
  MockCluster cluster(3);
  ASSERT_EQ(cluster.CreateTopic(kTopic, 3), "");
  TempDir dir;

  std::vector<Sink> sinks;
  LogFileConfig file;
  file.Filename = dir / "app.log";
  sinks.push_back(
      Sink{Level::kDebug, EncoderKind::kPlain, std::make_unique<RotatingFileWriter>(file)});
  sinks.push_back(
      Sink{Level::kDebug, EncoderKind::kPlain, ConnectLogKafka(KafkaConfig(cluster, 2))});
  Logger logger(std::move(sinks), 0);

  logger.Infof("服务器(%s)启动: %s------------------", "korvu", "127.0.0.1:8080");
  logger.Debugf("plain %d", 42);
  logger.Warn("token error", "u1", "KORVU");
  logger.Errorf("spin failed for %s", "u1");  // carries a stack trace on further lines
  logger.Infof("100%% verbatim %d");
  const std::string file_text = ReadFile(dir / "app.log");

  PartitionReader reader(cluster.Bootstraps(), kTopic, 2);
  std::vector<std::string> records;
  std::string value;
  bool key_present = true;
  while (records.size() < 5 && reader.Next(value, key_present, 10s)) {
    EXPECT_FALSE(key_present) << "records carry no key";
    records.push_back(value);
  }
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(Concat(records), file_text);
  for (const auto& r : records) EXPECT_EQ(r.back(), '\n');
  EXPECT_GT(CountOf(records[3], "\n"), 2u) << "the error entry holds its stack trace";
  EXPECT_NE(records[0].find("服务器(korvu)启动: 127.0.0.1:8080"), std::string::npos);

  // Nothing went to the other partitions.
  for (int32_t p : {0, 1}) {
    PartitionReader other(cluster.Bootstraps(), kTopic, p);
    EXPECT_FALSE(other.Next(value, key_present, 1s)) << "partition " << p;
  }
}

// A record is stored by the broker before Write returns: the partition's end offset,
// asked of the broker right afterwards, already counts it.
TEST(LogKafkaTest, WriteReturnsOnlyAfterTheRecordIsStored) {
  MockCluster cluster;
  ASSERT_EQ(cluster.CreateTopic(kTopic, 1), "");
  auto sink = ConnectLogKafka(KafkaConfig(cluster, 0));
  EXPECT_EQ(sink->Topic, kTopic);
  EXPECT_EQ(sink->Partition, 0);
  ASSERT_NE(sink->Producer, nullptr);
  PartitionReader reader(cluster.Bootstraps(), kTopic, 0);
  ASSERT_EQ(reader.HighWatermark(5s), 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(sink->Write("entry " + std::to_string(i) + "\n"), "");
    EXPECT_EQ(reader.HighWatermark(5s), i + 1);
  }
  EXPECT_EQ(reader.Read(5, 5s), (std::vector<std::string>{"entry 0\n", "entry 1\n", "entry 2\n",
                                                          "entry 3\n", "entry 4\n"}));
}

// Many entries at once are all sent before any acknowledgement is awaited: each is stored in
// order and confirmed on its own, and during an outage each gets its own error.
TEST(LogKafkaTest, WriteEachSendsTheLotThenConfirmsEveryEntry) {
  MockCluster cluster;
  ASSERT_EQ(cluster.CreateTopic(kTopic, 1), "");
  auto sink = ConnectLogKafka(KafkaConfig(cluster, 0), KafkaSinkOptions{.message_timeout = 1500ms});
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back("entry " + std::to_string(i) + "\n");
  const std::vector<std::string_view> entries(texts.begin(), texts.end());
  std::vector<std::string> errors = {"left from before"};
  sink->WriteEach(entries, errors);
  ASSERT_EQ(errors.size(), entries.size());
  for (const auto& e : errors) ASSERT_EQ(e, "");
  PartitionReader reader(cluster.Bootstraps(), kTopic, 0);
  EXPECT_EQ(reader.HighWatermark(5s), 3000) << "every entry is stored once WriteEach returns";
  EXPECT_EQ(reader.Read(3000, 10s), texts);

  // With each answer to a produce request held back 250 ms, 30 entries sent and confirmed
  // one at a time would take 7.5 s; sent together they share a request or a few.
  ASSERT_EQ(cluster.DelayProduceRequests(1, 30, 250ms), "");
  const auto start = std::chrono::steady_clock::now();
  sink->WriteEach({entries.begin(), entries.begin() + 30}, errors);
  const auto took = std::chrono::steady_clock::now() - start;
  for (const auto& e : errors) ASSERT_EQ(e, "");
  EXPECT_LT(took, 4s) << "the entries were not all sent before their acknowledgements were awaited";

  ASSERT_EQ(cluster.SetDown(-1), "");
  sink->WriteEach({entries.begin(), entries.begin() + 3}, errors);
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) EXPECT_NE(e.find("kafka: "), std::string::npos) << e;
  ASSERT_EQ(cluster.SetUp(-1), "");
  sink->WriteEach({entries.begin(), entries.begin() + 2}, errors);
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""})) << "sends succeed again";
}

TEST(LogKafkaTest, UnreachableBrokersStopStartUp) {
  MockCluster down_cluster;
  ASSERT_EQ(down_cluster.SetDown(-1), "");
  auto refusing = [] { return "127.0.0.1:" + std::to_string(korvu::testing::RefusingPort()); };
  const struct {
    const char* name;
    std::vector<std::string> addrs;
  } cases[] = {
      {"connection refused", {refusing()}},
      {"several refusing brokers", {refusing(), refusing()}},
      {"unknown host", {"no-such-host.invalid:9092"}},
      {"all brokers down", down_cluster.BootstrapList()},
      {"no address at all", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogKafkaConfig cfg;
    cfg.Enable = true;
    cfg.Topic = kTopic;
    cfg.Addrs = c.addrs;
    const auto start = std::chrono::steady_clock::now();
    try {
      ConnectLogKafka(cfg, KafkaSinkOptions{.connect_timeout = 1500ms});
      ADD_FAILURE() << "connected to nothing";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("connect kafka failed: ", 0), 0u) << what;
      EXPECT_GT(what.size(), std::string("connect kafka failed: \n").size()) << "has a detail";
      EXPECT_EQ(what.back(), '\n');
    }
    // Bounded, not hanging: well within a generous limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

// Many threads log at once; each Write waits for its own record and every record arrives
// exactly once.
TEST(LogKafkaTest, ConcurrentWritersEachGetTheirOwnAcknowledgement) {
  MockCluster cluster;
  ASSERT_EQ(cluster.CreateTopic(kTopic, 1), "");
  auto sink = ConnectLogKafka(KafkaConfig(cluster, 0));
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string e = "t" + std::to_string(t) + " n" + std::to_string(i) + "\n";
        if (!sink->Write(e).empty()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  PartitionReader reader(cluster.Bootstraps(), kTopic, 0);
  const std::vector<std::string> records = reader.Read(kThreads * kPerThread + 1, 3s);
  EXPECT_EQ(records.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(std::set<std::string>(records.begin(), records.end()).size(), records.size());
}

// Brokers that go away make each entry for Kafka fail on its own, reported once on the
// error stream, while console and file receive everything; once the brokers are back,
// sends succeed again.
TEST(LogKafkaTest, BrokerOutageGivesOneWriteErrorPerEntryAndRecovers) {
  MockCluster cluster;
  ASSERT_EQ(cluster.CreateTopic(kTopic, 1), "");
  TempDir dir;
  const int console_fd = ::open((dir / "console.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int error_fd = ::open((dir / "errors.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(console_fd, 0);
  ASSERT_GE(error_fd, 0);

  std::vector<Sink> sinks;
  sinks.push_back(
      Sink{Level::kDebug, EncoderKind::kPlain, std::make_unique<FdWriter>(console_fd, true)});
  LogFileConfig file;
  file.Filename = dir / "app.log";
  sinks.push_back(
      Sink{Level::kDebug, EncoderKind::kPlain, std::make_unique<RotatingFileWriter>(file)});
  sinks.push_back(
      Sink{Level::kInfo, EncoderKind::kPlain,
           ConnectLogKafka(KafkaConfig(cluster, 0), KafkaSinkOptions{.message_timeout = 2500ms})});
  Logger logger(std::move(sinks), 0, error_fd);

  for (int i = 1; i <= 3; ++i) logger.Infof("before %d", i);
  ASSERT_EQ(ReadFile(dir / "errors.log"), "");

  ASSERT_EQ(cluster.SetDown(-1), "");
  for (int i = 1; i <= 3; ++i) logger.Infof("during %d", i);
  logger.Debugf("below the kafka level");
  const std::vector<std::string> errors = Lines(ReadFile(dir / "errors.log"));
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& line : errors) {
    EXPECT_NE(line.find(" write error: kafka: "), std::string::npos) << line;
    EXPECT_EQ(line.back(), '\n');
  }

  ASSERT_EQ(cluster.SetUp(-1), "");
  for (int i = 1; i <= 3; ++i) logger.Infof("after %d", i);
  EXPECT_EQ(Lines(ReadFile(dir / "errors.log")).size(), 3u) << "sends succeed again";

  for (const char* name : {"console.log", "app.log"}) {
    SCOPED_TRACE(name);
    const std::string text = ReadFile(dir / name);
    EXPECT_EQ(Lines(text).size(), 10u);
    for (const char* phase : {"before", "during", "after"}) {
      for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(CountOf(text, std::string(phase) + " " + std::to_string(i) + "\n"), 1u)
            << phase << " " << i;
      }
    }
  }

  PartitionReader reader(cluster.Bootstraps(), kTopic, 0);
  std::vector<std::string> messages;
  for (const auto& r : reader.Read(7, 3s)) messages.push_back(r.substr(r.rfind('\t') + 1));
  EXPECT_EQ(messages, (std::vector<std::string>{"before 1\n", "before 2\n", "before 3\n",
                                                "after 1\n", "after 2\n", "after 3\n"}));
  ::close(error_fd);
}

// While threads wait on an unreachable broker, everything that does not go to Kafka
// (entries below its level, the other sinks) carries on, and a second Kafka entry is
// handed to the producer at once instead of queueing behind the first one's wait.
TEST(LogKafkaTest, StuckSendHoldsUpOnlyItsOwnThread) {
  MockCluster cluster;
  ASSERT_EQ(cluster.CreateTopic(kTopic, 1), "");
  TempDir dir;
  std::vector<Sink> sinks;
  LogFileConfig file;
  file.Filename = dir / "app.log";
  sinks.push_back(
      Sink{Level::kDebug, EncoderKind::kPlain, std::make_unique<RotatingFileWriter>(file)});
  std::unique_ptr<LogKafka> kafka =
      ConnectLogKafka(KafkaConfig(cluster, 0), KafkaSinkOptions{.message_timeout = 60s});
  const LogKafka& sink = *kafka;
  sinks.push_back(Sink{Level::kError, EncoderKind::kPlain, std::move(kafka)});
  Logger logger(std::move(sinks), 0);
  ASSERT_EQ(cluster.SetDown(-1), "");

  std::atomic<int> finished{0};
  std::vector<std::thread> stuck;
  for (const char* text : {"first waiting for kafka", "second waiting for kafka"}) {
    stuck.emplace_back([&, text] {
      logger.Error(text);
      ++finished;
    });
  }
  // Each entry reaches the file before its Kafka send. Then both records are with the
  // producer at the same time: neither Write waits for the other. (A lock held across the
  // wait would keep the second out until the first timed out.)
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (CountOf(ReadFile(dir / "app.log"), "waiting for kafka") < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  while (sink.Awaiting() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(sink.Awaiting(), 2) << "both records in flight";

  for (int i = 0; i < 100; ++i) logger.Infof("other work %d", i);
  const std::string text = ReadFile(dir / "app.log");
  EXPECT_EQ(CountOf(text, "other work"), 100u);
  EXPECT_EQ(CountOf(text, "waiting for kafka"), 2u);
  EXPECT_EQ(finished.load(), 0) << "no Kafka send can have finished: brokers are down";

  ASSERT_EQ(cluster.SetUp(-1), "");
  for (auto& t : stuck) t.join();
  PartitionReader reader(cluster.Bootstraps(), kTopic, 0);
  const auto records = reader.Read(3, 3s);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(CountOf(records[0] + records[1], "waiting for kafka"), 2u);
}

}  // namespace
}  // namespace korvu::log
