// One logging site writes at most its budget of entries a second; the rest are counted and
// summarised, never lost from the count.
#include "log/throttle.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"

namespace korvu::log {
namespace {

constexpr const char* kFileA = "a.cpp";
constexpr const char* kFileB = "b.cpp";

TEST(SiteThrottle, BudgetPerSiteAndSecondThenTheCountComesWithTheNextSecond) {
  SiteThrottle t(10);
  int written = 0;
  for (int i = 0; i < 25; ++i) {
    const SiteThrottle::Verdict v = t.Admit(Level::kWarn, kFileA, 7, 1000);
    written += v.write;
    EXPECT_EQ(v.suppressed, 0u);
  }
  EXPECT_EQ(written, 10);
  // Another line, file or level is another site with a budget of its own.
  for (const auto& [level, file, line] : {std::tuple{Level::kWarn, kFileA, 8u}, std::tuple{Level::kWarn, kFileB, 7u},
                                          std::tuple{Level::kError, kFileA, 7u}}) {
    EXPECT_TRUE(t.Admit(level, file, line, 1000).write);
  }
  const SiteThrottle::Verdict next = t.Admit(Level::kWarn, kFileA, 7, 1001);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.suppressed, 15u);
  EXPECT_EQ(t.Admit(Level::kWarn, kFileA, 7, 1001).suppressed, 0u) << "reported once";
  for (int i = 0; i < 12; ++i) t.Admit(Level::kWarn, kFileA, 7, 1001);
  std::vector<std::string> drained;
  t.Drain([&](Level level, const char* file, uint32_t line, uint64_t n) {
    drained.push_back(std::string(LevelName(level)) + " " + file + ":" + std::to_string(line) + " " + std::to_string(n));
  });
  EXPECT_EQ(drained, std::vector<std::string>{"WARN a.cpp:7 4"});
  EXPECT_TRUE(SiteThrottle(0).Admit(Level::kWarn, kFileA, 7, 1).write) << "0: no limit";
}

class Recorder final : public Writer {
 public:
  std::string Write(std::string_view entry) override {
    std::lock_guard<std::mutex> lock(mu);
    entries.emplace_back(entry);
    return "";
  }
  std::mutex mu;
  std::vector<std::string> entries;
};

// Many threads on one site: what is written plus what the summaries count is exactly what
// was logged, and summaries carry the site and no stack.
TEST(SiteThrottle, LoggerSummarisesWhatItLeavesOutFromManyThreads) {
  auto rec = std::make_unique<Recorder>();
  Recorder* r = rec.get();
  std::vector<Sink> sinks;
  sinks.push_back(Sink{Level::kDebug, EncoderKind::kPlain, std::move(rec)});
  Logger logger(std::move(sinks), 0, 2, 10);
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kEach; ++i) logger.Errorf("store failed for %s", Client(std::to_string(t * kEach + i)));
    });
  }
  for (auto& th : threads) th.join();
  logger.Flush(std::chrono::seconds(1));

  const std::regex summary(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\tERROR\t[^\t]*throttle_test\.cpp:\d+\tsuppressed (\d+) similar entries\n)");
  uint64_t written = 0, counted = 0, summaries = 0;
  for (const std::string& e : r->entries) {
    std::smatch m;
    if (std::regex_match(e, m, summary)) {
      counted += std::stoull(m[1]);
      ++summaries;
    } else {
      EXPECT_NE(e.find("\tstore failed for "), std::string::npos) << e;
      EXPECT_NE(e.find("\n\t"), std::string::npos) << "an error keeps its stack";
      ++written;
    }
  }
  EXPECT_EQ(written + counted, static_cast<uint64_t>(kThreads * kEach));
  EXPECT_GE(summaries, 1u);
  EXPECT_LE(written, 10u * (summaries + 1)) << "at most 10 in each second the run touched";
}

}  // namespace
}  // namespace korvu::log
