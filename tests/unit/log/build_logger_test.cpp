// BuildLogger joining the console, the rotating file and Kafka, each with its own level.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "kafka_mock/mock_cluster.h"
#include "log/init.h"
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

constexpr char kWorkingDir[] = "/srv/korvu/bin";  // normal mode: paths start with '/'

// Each level of entry, tagged so that it can be found on every sink, then delivered: the
// sinks are queued.
void LogOneOfEach(Logger& logger) {
  logger.Debugf("tag-debug %d", 1);
  logger.Infof("tag-info %d", 2);
  logger.Warnf("tag-warn %d", 3);
  logger.Errorf("tag-error %d", 4);
  EXPECT_EQ(logger.Flush(std::chrono::seconds(10)), "");
}

// The part of `text` that holds the entry tagged `tag`: from its line's start to the
// next entry (an error entry spans its stack trace too).
std::string EntryOf(const std::string& text, const std::string& tag) {
  const size_t at = text.find(tag);
  if (at == std::string::npos) return {};
  const size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  size_t end = text.find("\n20", at);  // next entry starts with its year
  end = end == std::string::npos ? text.size() : end + 1;
  return text.substr(start, end - start);
}

TEST(BuildLoggerTest, JoinsConsoleFileAndKafkaEachWithItsOwnLevel) {
  MockCluster cluster;
  ASSERT_EQ(cluster.CreateTopic("korvu-log", 2), "");
  TempDir dir;

  LogConfig cfg;
  cfg.Stdout = dir / "console.log";
  cfg.Level = "debug";
  cfg.LogFileConfig.Enable = true;
  cfg.LogFileConfig.Filename = dir / "logs/korvu.log";
  cfg.LogFileConfig.Level = "Warn";
  cfg.LogKafkaConfig.Enable = true;
  cfg.LogKafkaConfig.Topic = "korvu-log";
  cfg.LogKafkaConfig.Partition = 1;
  cfg.LogKafkaConfig.Addrs = cluster.BootstrapList();
  cfg.LogKafkaConfig.Level = "ERROR";

  std::unique_ptr<Logger> logger = BuildLogger(cfg, kWorkingDir);
  LogOneOfEach(*logger);

  const std::string console = ReadFile(dir / "console.log");
  const std::string file = ReadFile(dir / "logs/korvu.log");
  PartitionReader reader(cluster.Bootstraps(), "korvu-log", 1);
  const std::vector<std::string> kafka = reader.Read(2, 3s);

  const struct {
    const char* tag;
    bool console, file, kafka;
  } cases[] = {
      {"tag-debug 1", true, false, false},
      {"tag-info 2", true, false, false},
      {"tag-warn 3", true, true, false},
      {"tag-error 4", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(CountOf(console, c.tag), c.console ? 1u : 0u);
    EXPECT_EQ(CountOf(file, c.tag), c.file ? 1u : 0u);
    size_t in_kafka = 0;
    for (const auto& r : kafka) in_kafka += CountOf(r, c.tag);
    EXPECT_EQ(in_kafka, c.kafka ? 1u : 0u);
  }
  // All three sinks use the plain encoder: the same bytes everywhere.
  ASSERT_EQ(kafka.size(), 1u);
  EXPECT_EQ(kafka[0], EntryOf(file, "tag-error 4"));
  EXPECT_EQ(kafka[0], EntryOf(console, "tag-error 4"));
  EXPECT_NE(kafka[0].find("\tERROR\t"), std::string::npos) << kafka[0];
}

TEST(BuildLoggerTest, DisabledSinksAreNotBuilt) {
  TempDir dir;
  LogConfig cfg;
  cfg.Stdout = dir / "console.log";
  cfg.LogFileConfig.Filename = dir / "never.log";  // Enable false
  cfg.LogKafkaConfig.Addrs = {"127.0.0.1:1"};      // Enable false: no connection tried
  std::unique_ptr<Logger> logger = BuildLogger(cfg, kWorkingDir);
  LogOneOfEach(*logger);
  EXPECT_FALSE(std::filesystem::exists(dir / "never.log"));
  const std::string console = ReadFile(dir / "console.log");
  EXPECT_EQ(CountOf(console, "tag-"), 3u) << "empty level means info";
}

TEST(BuildLoggerTest, UnreachableKafkaStopsTheBuild) {
  TempDir dir;
  LogConfig cfg;
  cfg.Stdout = dir / "console.log";
  cfg.LogKafkaConfig.Enable = true;
  cfg.LogKafkaConfig.Topic = "korvu-log";
  cfg.LogKafkaConfig.Addrs = {"127.0.0.1:" + std::to_string(korvu::testing::RefusingPort())};
  try {
    BuildLogger(cfg, kWorkingDir);
    ADD_FAILURE() << "built a logger without a broker";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("connect kafka failed: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace korvu::log
