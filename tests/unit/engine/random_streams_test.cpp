#include "engine/random_streams.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"

namespace korvu::engine {
namespace {

constexpr int64_t kFixedNow = 1'700'000'000'123'456'789;

int64_t FixedClock() { return kFixedNow; }

// The first draws a stream of position number i gives.
std::vector<int64_t> StreamDraws(int64_t position, int count) {
  RandItem item(randValue(kFixedNow, position));
  std::vector<int64_t> out;
  for (int k = 0; k < count; ++k) out.push_back(item.Intn(1000000));
  return out;
}

// Collects log entries.
class Capture : public log::Writer {
 public:
  explicit Capture(std::vector<std::string>& lines) : lines_(lines) {}
  std::string Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(entry);
    return "";
  }

 private:
  std::mutex mu_;
  std::vector<std::string>& lines_;
};

class RandomStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<log::Sink> sinks;
    sinks.push_back(
        log::Sink{log::Level::kDebug, log::EncoderKind::kPlain, std::make_unique<Capture>(lines_)});
    previous_ = log::SetLog(std::make_unique<log::Logger>(std::move(sinks), 0));
  }
  void TearDown() override { log::SetLog(std::move(previous_)); }

  std::vector<std::string> lines_;
  std::unique_ptr<log::Logger> previous_;
};

TEST_F(RandomStreamsTest, NamedStreamsHaveTheirPositionNumbers) {
  RandomRegistry registry(FixedClock);
  registry.InitDefaultStreams();
  Random random(registry, "", false, true);
  const struct {
    std::string_view key;
    int64_t position;
  } cases[] = {{kStreamWin, 2},  {kStreamFreeSpinCount, 3},
               {kStreamCol1, 4}, {kStreamCol3, 6},
               {kStreamWild, 9}, {"RealAxisCoI3" /* misspelt: the default stream */, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<int64_t> drawn;
    for (int k = 0; k < 4; ++k) drawn.push_back(random.Intn(1000000, c.key));
    EXPECT_EQ(drawn, StreamDraws(c.position, 4));
  }
  EXPECT_TRUE(lines_.empty()) << "a name the set lacks is silent";
}

TEST_F(RandomStreamsTest, IntegerAndFractionDrawsShareOneSequence) {
  RandomRegistry registry(FixedClock);
  registry.InitDefaultStreams();
  RandomOps* set = registry.GetRandomOps("平台");
  ASSERT_NE(set, nullptr);
  Xoshiro256 reference(static_cast<uint64_t>(randValue(kFixedNow, 2)));
  const double f = set->Float64(kStreamWin);
  EXPECT_EQ(f, reference.Float64());
  EXPECT_EQ(set->Intn(10, kStreamWin), reference.Intn(10));
  EXPECT_GE(f, 0.0);
  EXPECT_LT(f, 1.0);
  EXPECT_EQ(set->Intn(1, kStreamWin), 0);
}

TEST_F(RandomStreamsTest, OldRandomTypesUseTheProcessGeneratorSeededWithOne) {
  RandomRegistry registry(FixedClock);
  registry.InitDefaultStreams();
  Random random(registry, "", false, false);
  Xoshiro256 seeded(1);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(random.Intn(1000, kStreamCol1), seeded.Intn(1000));
}

TEST_F(RandomStreamsTest, NewOperatorWarnsFallsBackThenGetsItsOwnDefaultStream) {
  RandomRegistry registry(FixedClock);
  registry.InitDefaultStreams();
  Random random(registry, "acme", false, true);
  Xoshiro256 global(1);
  EXPECT_EQ(random.Intn(1000, kStreamCol1), global.Intn(1000));
  registry.WaitForBackgroundTasks();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("GetRandomOps acme failed"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find("WARN"), std::string::npos) << lines_[0];
  // Now the set exists with its default stream only: every key draws from it.
  Xoshiro256 own(static_cast<uint64_t>(randValue(kFixedNow, 1)));
  EXPECT_EQ(random.Intn(1000, kStreamCol1), own.Intn(1000));
  EXPECT_EQ(random.Intn(1000, kStreamWild), own.Intn(1000));
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(RandomStreamsTest, InitRandomRunsOnceUnderConcurrentCalls) {
  RandomRegistry registry(FixedClock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&registry, t] { registry.InitRandom({t % 2 == 0 ? "a" : "b"}); });
  }
  for (auto& t : threads) t.join();
  RandomOps* set = registry.GetRandomOps("");
  ASSERT_NE(set, nullptr);
  EXPECT_NE((set->Find("a") != nullptr), (set->Find("b") != nullptr))
      << "exactly one call took effect";
  registry.InitRandom({"c"});
  EXPECT_EQ(set->Find("c"), nullptr);
}

TEST_F(RandomStreamsTest, ConcurrentDrawsAndOnDemandSets) {
  RandomRegistry registry;
  registry.InitDefaultStreams();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&registry, t] {
      Random random(registry, t % 2 == 0 ? "" : "op" + std::to_string(t % 3), false, true);
      for (int k = 0; k < 2000; ++k) {
        const int64_t v = random.Intn(7, kColumnStreams[static_cast<size_t>(k % 5)]);
        ASSERT_TRUE(v >= 0 && v < 7);
        const double f = random.Float64(kStreamWin);
        ASSERT_TRUE(f >= 0 && f < 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  registry.WaitForBackgroundTasks();
  EXPECT_NE(registry.GetRandomOps("op1"), nullptr);
}

TEST(XoshiroTest, BoundedDrawsStayInRange) {
  Xoshiro256 gen(42);
  for (uint64_t n : {1ULL, 2ULL, 3ULL, 7ULL, 1000ULL, (1ULL << 63) + 1}) {
    for (int k = 0; k < 1000; ++k) ASSERT_LT(gen.Below(n), n);
  }
  EXPECT_EQ(gen.Intn(0), 0);
  EXPECT_EQ(gen.Intn(-5), 0);
}

}  // namespace
}  // namespace korvu::engine
