// Sessions are bounded: a cap on live sessions, a short life for a session nobody has
// played, and a live figure that is a counter, in the table and in both stores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "player/memory_store.h"
#include "player/redis_store.h"
#include "player/slot_table.h"
#include "support/redis_server.h"

namespace korvu::player {
namespace {

using Result = SessionStore::Result;

// Waits until `done` holds, checking every 20 ms; false when `timeout` passes first.
bool Within(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A table on a fake clock whose sweeper has made its one sweep and stopped, so that only
// the test drops anything.
class SlotTableLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    table.GetSlot("KORVU", "x");
    ASSERT_TRUE(Within(std::chrono::seconds(10), [&] { return sweeper_done.load(); }));
    table.ResetSlot("KORVU", "x");
  }
  std::atomic<int64_t> now{1000};
  std::atomic<bool> sweeper_done{false};
  SlotTable table{[&] { return now.load(); }, [&](int64_t) { return !(sweeper_done = true); }};
};

// A market's idle time-out is the life every identification gives a session, in the table
// and so in the memory store.
TEST_F(SlotTableLimits, TheIdleTimeComesFromTheStoreLimits) {
  SessionLimits limits;
  limits.idle_seconds = 45;
  MemoryStore store(table, limits);
  const auto slot = table.NewSlot("KORVU", "9", "t9", 60);
  ASSERT_EQ(table.FindSlot("KORVU", "9", "t9"), slot);  // at 1000: it lives until 1045
  now = 1045;
  EXPECT_EQ(table.SweepOnce(now), 0u) << "45 s after the identification is not yet past it";
  now = 1046;
  EXPECT_EQ(table.FindSlot("KORVU", "9", "t9"), nullptr) << "idle past the market's time-out";
}

TEST_F(SlotTableLimits, AnUnplayedSessionLivesItsTtlAndAPlayedOneTheIdleTime) {
  auto unplayed = table.NewSlot("KORVU", "1", "t1", 60);
  auto played = table.NewSlot("KORVU", "2", "t2", 60);
  auto wrong_token = table.NewSlot("KORVU", "3", "t3", 60);
  now = 1030;
  ASSERT_EQ(table.FindSlot("KORVU", "2", "t2"), played);  // expires at 1330 from now on
  EXPECT_EQ(table.FindSlot("KORVU", "3", "nope"), nullptr) << "a failed identification is no play";
  now = 1060;
  EXPECT_EQ(table.SweepOnce(now), 0u) << "exactly the ttl is not yet past it";
  EXPECT_EQ(table.Size(), 3u);
  now = 1061;
  EXPECT_EQ(table.FindSlot("KORVU", "1", "t1"), nullptr) << "expired, even before a sweep";
  EXPECT_EQ(table.SweepOnce(now), 2u);
  EXPECT_FALSE(table.HasSlot("KORVU", "1"));
  EXPECT_FALSE(table.HasSlot("KORVU", "3"));
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(table.FindSlot("KORVU", "2", "t2"), played);  // now at 1061: expires at 1361
  table.SweepOnce(1361);
  EXPECT_TRUE(table.HasSlot("KORVU", "2"));
  table.SweepOnce(1362);
  EXPECT_FALSE(table.HasSlot("KORVU", "2"));
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(unplayed->Token.Get(), "t1") << "a held session stays usable";
  EXPECT_EQ(wrong_token->Token.Get(), "t3");
}

TEST_F(SlotTableLimits, TheCapRefusesNewKeysUntilOneExpiresOrIsDropped) {
  constexpr int64_t kCap = 3;
  for (const char* uid : {"1", "2", "3"})
    ASSERT_NE(table.NewSlot("KORVU", uid, "t", 10, kCap), nullptr);
  EXPECT_EQ(table.NewSlot("KORVU", "4", "t", 10, kCap), nullptr);
  EXPECT_FALSE(table.HasSlot("KORVU", "4")) << "a refused sign-in leaves nothing";
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_NE(table.NewSlot("KORVU", "2", "again", 10, kCap), nullptr)
      << "a replacement adds no session";
  EXPECT_EQ(table.Size(), 3u);
  table.ResetSlot("KORVU", "3");
  EXPECT_EQ(table.Size(), 2u);
  ASSERT_NE(table.NewSlot("KORVU", "4", "t", 10, kCap), nullptr);
  EXPECT_EQ(table.NewSlot("KORVU", "5", "t", 10, kCap), nullptr);
  // The first session expires; at the cap a sign-in drops it first, without any sweep.
  now = 1005;
  ASSERT_NE(table.FindSlot("KORVU", "4", "t"), nullptr);
  now = 1011;
  ASSERT_NE(table.NewSlot("KORVU", "5", "t", 10, kCap), nullptr);
  EXPECT_FALSE(table.HasSlot("KORVU", "1"));
  EXPECT_TRUE(table.HasSlot("KORVU", "4")) << "played: lives on";
  EXPECT_EQ(table.Size(), 2u);  // "4" and "5"; "2" also fell due
}

// The counter agrees with the table's content after any mix of operations, replacements
// and expiries included.
TEST_F(SlotTableLimits, TheLiveCounterMatchesTheSessionsPresent) {
  std::mt19937 rng(42);
  constexpr int kKeys = 40;
  for (int step = 0; step < 5000; ++step) {
    const std::string uid = std::to_string(rng() % kKeys);
    switch (rng() % 6) {
      case 0:
        table.NewSlot("KORVU", uid, "t", 1 + rng() % 400, 30);
        break;
      case 1:
        table.FindSlot("KORVU", uid, "t");
        break;
      case 2:
        table.GetSlot("KORVU", uid);
        break;
      case 3:
        table.ResetSlot("KORVU", uid);
        break;
      case 4:
        now += static_cast<int64_t>(rng() % 40);
        break;
      default:
        table.SweepOnce(now);
        break;
    }
    size_t present = 0;
    for (int k = 0; k < kKeys; ++k) present += table.HasSlot("KORVU", std::to_string(k));
    ASSERT_EQ(table.Size(), present) << "step " << step;
  }
}

// Both stores behind the one interface, with small limits.
class LimitsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void Open(SessionLimits limits) {
    if (std::string(GetParam()) == "memory") {
      store_ = std::make_unique<MemoryStore>(table_, limits);
      return;
    }
    redis_ = std::make_unique<testing::RedisServer>();
    RedisOptions o;
    o.addr = redis_->addr();
    o.timeout = std::chrono::seconds(5);
    o.pool = 2;
    o.limits = limits;
    store_ = std::make_unique<RedisStore>(o);
  }
  SlotTable table_{nullptr, [](int64_t) { return false; }};
  std::unique_ptr<testing::RedisServer> redis_;
  std::unique_ptr<SessionStore> store_;
};

TEST_P(LimitsTest, ASignInBeyondTheCapIsRefusedAndChangesNothing) {
  Open({.max_sessions = 3, .sign_in_ttl = 60});
  for (const char* uid : {"1", "2", "3"})
    ASSERT_EQ(store_->Create(Session::Fresh("KORVU", uid, "t")), Result::kOk);
  EXPECT_EQ(store_->Create(Session::Fresh("KORVU", "4", "t")), Result::kFull);
  EXPECT_EQ(store_->Load("KORVU", "4", "t").result, Result::kNotFound);
  EXPECT_EQ(store_->LiveSessions(), 3);
  // A sign-in under a uid that a live session holds: the shared store refuses it (its uids
  // come from a counter that may be lost); the memory store's uids never repeat, and a
  // replacement there adds no session.
  const bool shared = std::string(GetParam()) == "redis";
  EXPECT_EQ(store_->Create(Session::Fresh("KORVU", "2", "t2")), shared ? Result::kTaken : Result::kOk);
  EXPECT_EQ(store_->Load("KORVU", "2", shared ? "t" : "t2").result, Result::kOk);
  EXPECT_EQ(store_->LiveSessions(), 3);
}

TEST_P(LimitsTest, AnUnplayedSessionEndsAfterItsTtlWhileAPlayedOneLives) {
  Open({.max_sessions = 2, .sign_in_ttl = 1});
  ASSERT_EQ(store_->Create(Session::Fresh("KORVU", "1", "unplayed")), Result::kOk);
  ASSERT_EQ(store_->Create(Session::Fresh("KORVU", "2", "played")), Result::kOk);
  EXPECT_EQ(store_->LiveSessions(), 2);
  ASSERT_EQ(store_->Load("KORVU", "2", "played").result, Result::kOk);
  // Watched through the live figure only: a load would be the play that keeps it.
  EXPECT_TRUE(Within(std::chrono::seconds(15), [&] { return store_->LiveSessions() == 1; }))
      << "live: " << store_->LiveSessions();
  EXPECT_EQ(store_->Load("KORVU", "1", "unplayed").result, Result::kNotFound);
  // Past the sign-in ttl by now; the played session has its 300 s.
  EXPECT_EQ(store_->Load("KORVU", "2", "played").result, Result::kOk);
  // The place it left is free again under a cap of two.
  EXPECT_EQ(store_->Create(Session::Fresh("KORVU", "3", "t")), Result::kOk);
}

INSTANTIATE_TEST_SUITE_P(BothStores, LimitsTest, ::testing::Values("memory", "redis"),
                         [](const auto& param_info) { return std::string(param_info.param); });

// The live set counts the sessions of every instance that shares the server.
TEST(RedisLimits, TheCapAndTheFigureAreStoreWide) {
  testing::RedisServer redis;
  RedisOptions o;
  o.addr = redis.addr();
  o.timeout = std::chrono::seconds(5);
  o.pool = 1;
  o.limits = {.max_sessions = 2, .sign_in_ttl = 60};
  RedisStore a(o), b(o);
  ASSERT_EQ(a.Create(Session::Fresh("KORVU", "1", "t")), Result::kOk);
  ASSERT_EQ(b.Create(Session::Fresh("KORVU", "2", "t")), Result::kOk);
  EXPECT_EQ(a.Create(Session::Fresh("KORVU", "3", "t")), Result::kFull);
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return a.LiveSessions() == 2; }));
}

}  // namespace
}  // namespace korvu::player
