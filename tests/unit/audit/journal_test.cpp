#include "audit/journal.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "audit/journal_setup.h"
#include "audit/verify.h"
#include "journal_maker.h"
#include "kafka_mock/mock_cluster.h"

namespace korvu::audit {
namespace {

using namespace std::chrono_literals;
using testing::MakeLines;
using testing::TestOptions;

// A destination in memory that can be made to fail or to hold every write until released.
class Memory final : public log::Writer {
 public:
  std::string Write(std::string_view entry) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++attempts_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    if (fail_) return "disk on fire";
    lines_.emplace_back(entry);
    changed_.notify_all();
    return {};
  }
  void Set(bool fail, bool hold) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = fail;
    hold_ = hold;
    changed_.notify_all();
  }
  // Waits (at most 30 s) until `pred` holds over the lines written and the write attempts.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&, int)>& pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return pred(lines_, attempts_); });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  int attempts_ = 0;
  bool fail_ = false, hold_ = false;
};

// Waits at most 30 s for `pred`, checking as the journal's state changes.
bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<std::string> Lines(int players = 2, int steps = 50) {
  Journal sealer(TestOptions());
  return MakeLines(sealer, players, steps, 5);
}

// Every line reaches every destination in order: with its line feed for a file, without
// for a record.
TEST(AuditJournal, EveryLineReachesEveryDestinationInOrder) {
  JournalOptions o = TestOptions();
  Journal journal(o);
  auto* file = new Memory;
  auto* kafka = new Memory;
  journal.AddDestination("file", std::unique_ptr<log::Writer>(file), true);
  journal.AddDestination("kafka", std::unique_ptr<log::Writer>(kafka), false);
  const std::vector<std::string> lines = Lines();
  std::thread a([&] {
    for (size_t i = 0; i < lines.size(); i += 2) journal.Append(lines[i]);
  });
  a.join();
  for (size_t i = 1; i < lines.size(); i += 2) journal.Append(lines[i]);
  EXPECT_EQ(journal.Stop(10s), "");
  std::vector<std::string> want;
  for (size_t i = 0; i < lines.size(); i += 2) want.push_back(lines[i]);
  for (size_t i = 1; i < lines.size(); i += 2) want.push_back(lines[i]);
  EXPECT_EQ(kafka->Lines(), want);
  for (std::string& w : want) w += '\n';
  EXPECT_EQ(file->Lines(), want);
  const JournalCounts c = journal.Counts();
  EXPECT_EQ(c.appended, lines.size());
  ASSERT_EQ(c.lanes.size(), 2u);
  EXPECT_EQ(c.lanes[0].written, lines.size());
  EXPECT_EQ(c.lanes[1].queued, 0u);
}

// A failing destination makes the journal refuse new rounds, keeps every line and
// delivers them all once it heals.
TEST(AuditJournal, FailingDestinationRefusesRoundsAndLosesNothing) {
  JournalOptions o = TestOptions();
  o.retry_pause = 5ms;
  Journal journal(o);
  auto* dest = new Memory;
  journal.AddDestination("file", std::unique_ptr<log::Writer>(dest), true);
  EXPECT_TRUE(journal.Ready());
  dest->Set(true, false);
  const std::vector<std::string> lines = Lines();
  for (const std::string& l : lines) journal.Append(l);
  ASSERT_TRUE(dest->WaitFor([](auto&, int attempts) { return attempts >= 3; }));
  // The attempts are counted inside the write in hand; the lane marks itself failing once that
  // write returns, and from then on new rounds are refused.
  EXPECT_TRUE(Eventually([&] { return !journal.Ready(); }));
  EXPECT_GE(journal.Counts().refusals, 1u);
  EXPECT_GE(journal.Counts().lanes[0].failures, 1u);
  dest->Set(false, false);
  ASSERT_TRUE(dest->WaitFor([&](auto& written, int) { return written.size() == lines.size(); }));
  EXPECT_TRUE(Eventually([&] { return journal.Ready(); }));
  EXPECT_EQ(journal.Stop(10s), "");
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(dest->Lines()[i], lines[i] + "\n");
}

// A destination that falls behind by more than 3/4 of the queue makes the journal refuse
// new rounds; lines beyond the capacity are still taken; the stop waits only until its
// deadline and says what was left.
TEST(AuditJournal, BacklogAboveTheMarkRefusesRounds) {
  JournalOptions o = TestOptions();
  o.capacity = 8;
  Journal journal(o);
  auto* dest = new Memory;
  journal.AddDestination("kafka", std::unique_ptr<log::Writer>(dest), false);
  dest->Set(false, true);
  const std::vector<std::string> lines = Lines(1, 12);
  journal.Append(lines[0]);
  ASSERT_TRUE(dest->WaitFor([](auto&, int attempts) { return attempts >= 1; }));  // held in hand
  for (size_t i = 1; i <= 5; ++i) journal.Append(lines[i]);
  EXPECT_TRUE(journal.Ready()) << "6 waiting, the mark is 6";
  journal.Append(lines[6]);
  EXPECT_FALSE(journal.Ready()) << "7 waiting";
  for (size_t i = 7; i < lines.size(); ++i) journal.Append(lines[i]);  // beyond the capacity too
  EXPECT_EQ(journal.Counts().lanes[0].queued, lines.size());
  const std::string left = journal.Stop(50ms);
  EXPECT_NE(left.find("not written to the kafka destination"), std::string::npos) << left;
  dest->Set(false, false);
}

std::string ReadAll(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n = 0;
  while (f != nullptr && (n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  if (f != nullptr) gzclose(f);
  return out;
}

// The file destination built from the settings rotates into gzip backups and keeps them
// all; the backups, oldest first, then the live file verify as one journal.
TEST(AuditJournal, RotatedFileJournalVerifies) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                    ("audit_rotate_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  conf::AuditInfo settings;
  settings.File = (dir / "audit.jsonl").string();
  settings.MaxSize = 1;
  const auto& engine = korvu::testing::ShippedEngine();
  std::unique_ptr<Journal> journal = OpenJournal(settings, 100, "inst", engine.Tables().filesSha256);
  ASSERT_NE(journal, nullptr);
  const std::vector<std::string> lines = MakeLines(*journal, 4, 1600, 3);  // over 2 MB
  for (const std::string& l : lines) journal->Append(l);
  ASSERT_EQ(journal->Stop(30s), "");
  journal.reset();
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    const bool live_a = a.ends_with("audit.jsonl"), live_b = b.ends_with("audit.jsonl");
    return live_a != live_b ? live_b : a < b;
  });
  ASSERT_GE(files.size(), 3u);
  std::string all;
  for (const std::string& f : files) {
    EXPECT_TRUE(f.ends_with(".gz") || f.ends_with("audit.jsonl")) << f;
    all += ReadAll(f);
  }
  std::string want;
  for (const std::string& l : lines) want += l + "\n";
  EXPECT_EQ(all, want);
  Verifier v(engine, {.from_start = true});
  std::ostringstream out, err;
  EXPECT_EQ(VerifyFiles(v, files, out, err), 0) << err.str();
  EXPECT_EQ(v.Summary().records, lines.size());
  std::filesystem::remove_all(dir);
}

// The Kafka destination built from the settings: every record reaches partition 0 in
// order, and through an outage of every broker the journal refuses new rounds, keeps the
// records and delivers them once the brokers are back (possibly some twice: never fewer).
TEST(AuditJournal, KafkaDestinationDeliversThroughAnOutage) {
  kafka_mock::MockCluster cluster;
  ASSERT_EQ(cluster.CreateTopic("audit", 1), "");
  conf::AuditInfo settings;
  settings.Kafka.Topic = "audit";
  settings.Kafka.Addrs = cluster.BootstrapList();
  const auto& engine = korvu::testing::ShippedEngine();
  auto journal = OpenJournal(settings, 100, "inst", engine.Tables().filesSha256,
                             log::KafkaSinkOptions{.message_timeout = 1500ms});
  ASSERT_NE(journal, nullptr);
  const std::vector<std::string> lines = MakeLines(*journal, 2, 150, 9);
  for (size_t i = 0; i < 100; ++i) journal->Append(lines[i]);
  kafka_mock::PartitionReader reader(cluster.Bootstraps(), "audit", 0);
  EXPECT_EQ(reader.Read(100, 10s), std::vector<std::string>(lines.begin(), lines.begin() + 100));

  ASSERT_EQ(cluster.SetDown(-1), "");
  for (size_t i = 100; i < lines.size(); ++i) journal->Append(lines[i]);
  EXPECT_TRUE(Eventually([&] { return !journal->Ready(); }));
  ASSERT_EQ(cluster.SetUp(-1), "");
  EXPECT_TRUE(Eventually([&] { return journal->Ready(); }));
  EXPECT_EQ(journal->Stop(30s), "");
  std::vector<std::string> after = reader.Read(lines.size(), 10s);
  // Drop repeats of a record already read, then the rest is the journal in order.
  std::vector<std::string> unique;
  for (const std::string& v : after) {
    if (std::find(unique.begin(), unique.end(), v) == unique.end()) unique.push_back(v);
  }
  EXPECT_EQ(unique, std::vector<std::string>(lines.begin() + 100, lines.end()));
  Verifier v(engine, {.from_start = true});
  std::string reason;
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_TRUE(v.Check(lines[i], std::to_string(i + 1), reason)) << reason;
}

TEST(AuditJournal, SettingsThatCannotBeUsedAreRefused) {
  const struct {
    const char* name;
    std::function<void(conf::AuditInfo&)> set;
    const char* message;
  } cases[] = {
      {"topic without brokers", [](auto& a) { a.Kafka.Topic = "t"; }, "Kafka.Addrs is empty"},
      {"brokers without topic", [](auto& a) { a.Kafka.Addrs = {"127.0.0.1:1"}; }, "Kafka.Topic is empty"},
      {"no room for the connections", [](auto& a) { a.Queue = 399; }, "at least 4 x KORVU.Server.MaxConnections"},
      {"size 0", [](auto& a) { a.MaxSize = 0; }, "MaxSize"},
      {"stop timeout", [](auto& a) { a.StopTimeout = -1; }, "StopTimeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conf::AuditInfo a;
    a.File = ::testing::TempDir() + "never.jsonl";
    c.set(a);
    try {
      OpenJournal(a, 100, "i", "h");
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(OpenJournal(conf::AuditInfo{}, 100, "i", "h"), nullptr);
}

}  // namespace
}  // namespace korvu::audit
