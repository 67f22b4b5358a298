#include "player/slot_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

namespace korvu::player {
namespace {

TEST(Slot, NewSessionStartsWithCreditAndDefaults) {
  SlotTable table([] { return int64_t{1000}; }, [](int64_t) { return false; });
  auto s = table.GetSlot("KORVU", "7");
  EXPECT_EQ(s->Balance.Nanos(), 100000000000000);
  EXPECT_EQ(s->RealBalance.Nanos(), 0);
  EXPECT_EQ(s->Bet.Nanos(), 2000000000);
  EXPECT_EQ(s->FgCount.Get(), 0);
  EXPECT_EQ(s->SpinType.Get(), 0);
  EXPECT_EQ(s->Token.Get(), "");
  EXPECT_EQ(s->Data.Get(), "");
  EXPECT_EQ(s->IsAddBalance.Get(), "1");
  EXPECT_EQ(s->GetBalance(), 100000000000000);
  EXPECT_EQ(s->GetGameType(), "KORVU");
  EXPECT_EQ(s->dbo.Uid, "7");
  EXPECT_EQ(s->SaveUserData(), "");
  EXPECT_EQ(s->Heart(), 0);
  EXPECT_EQ(s->RealBalance.Key(), "realBalance");
  EXPECT_TRUE(s->RealBalance.IsGL());
  EXPECT_FALSE(s->Balance.IsGL());
}

TEST(SlotTable, KeyIsThePairOfGameTypeAndUid) {
  SlotTable table([] { return int64_t{1000}; }, [](int64_t) { return false; });
  auto a = table.GetSlot("KORVU", "12");
  auto b = table.GetSlot("KORVU1", "2");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, table.GetSlot("KORVU", "12"));
  EXPECT_NE(a, table.GetSlot("", "KORVU12"));
  EXPECT_TRUE(table.HasSlot("KORVU", "12"));
  EXPECT_FALSE(table.HasSlot("KORVU", "99"));
  EXPECT_EQ(table.Size(), 3u);
}

// Identification finds only a session that NewSlot created, with its own token, and a
// lookup that fails leaves no trace: no entry, no refreshed idle time.
TEST(SlotTable, FindSlotNeedsTheSignedInTokenAndLeavesNoTraceOtherwise) {
  std::atomic<int64_t> now{1000};  // the sweeper thread reads the clock too
  SlotTable table([&] { return now.load(); }, [](int64_t) { return false; });
  EXPECT_EQ(table.FindSlot("KORVU", "7", "t"), nullptr);
  EXPECT_FALSE(table.HasSlot("KORVU", "7"));
  EXPECT_EQ(table.FindSlot("KORVU", "7", ""), nullptr);

  auto s = table.NewSlot("KORVU", "7", "tok");
  EXPECT_EQ(s->Token.Get(), "tok");
  EXPECT_EQ(s->Balance.Nanos(), 100000000000000);
  EXPECT_EQ(table.FindSlot("KORVU", "7", "tok"), s);
  EXPECT_EQ(table.FindSlot("KORVU", "7", "tok2"), nullptr);
  EXPECT_EQ(table.FindSlot("KORVU", "7", "to"), nullptr);
  EXPECT_EQ(table.FindSlot("KORVU7", "", "tok"), nullptr);
  EXPECT_EQ(table.FindSlot("", "KORVU7", "tok"), nullptr);

  // Wrong tokens do not keep a session alive; the right one does.
  now += SlotTable::kIdleSeconds;
  EXPECT_EQ(table.FindSlot("KORVU", "7", "bad"), nullptr);
  now += 1;
  EXPECT_EQ(table.SweepOnce(now), 1u);
  EXPECT_EQ(table.FindSlot("KORVU", "7", "tok"), nullptr) << "an idle session ends its sign-in";

  auto t = table.NewSlot("KORVU", "8", "x");
  now += SlotTable::kIdleSeconds;
  EXPECT_EQ(table.FindSlot("KORVU", "8", "x"), t);
  now += 1;
  EXPECT_EQ(table.SweepOnce(now), 0u);
}

TEST(SlotTable, NewSlotReplacesWhateverTheKeyHeld) {
  SlotTable table([] { return int64_t{1000}; }, [](int64_t) { return false; });
  auto old = table.NewSlot("KORVU", "7", "a");
  old->Balance.SetNanos(5);
  old->FreeSpCount.Set(3);
  auto fresh = table.NewSlot("KORVU", "7", "b");
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh->Balance.Nanos(), 100000000000000);
  EXPECT_EQ(fresh->FreeSpCount.Get(), 0);
  EXPECT_EQ(table.FindSlot("KORVU", "7", "a"), nullptr);
  EXPECT_EQ(table.FindSlot("KORVU", "7", "b"), fresh);
  EXPECT_EQ(table.Size(), 1u);
}

TEST(SlotTable, ResetDropsTheSessionAndANewOneStartsFresh) {
  SlotTable table([] { return int64_t{1000}; }, [](int64_t) { return false; });
  auto old = table.GetSlot("KORVU", "7");
  old->Token.Set("t");
  old->Balance.SetNanos(5);
  table.ResetSlot("KORVU", "7");
  EXPECT_FALSE(table.HasSlot("KORVU", "7"));
  EXPECT_EQ(old->Balance.Nanos(), 5) << "a held session stays usable";
  auto fresh = table.GetSlot("KORVU", "7");
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh->Token.Get(), "");
  EXPECT_EQ(fresh->Balance.Nanos(), 100000000000000);
}

TEST(SlotTable, ConcurrentFirstLookupsShareOneSession) {
  SlotTable table;
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    const std::string uid = "u" + std::to_string(round);
    std::vector<std::shared_ptr<Slot>> got(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        got[t] = table.GetSlot("KORVU", uid);
      });
    }
    for (auto& th : threads) th.join();
    for (const auto& s : got) {
      ASSERT_EQ(s, got[0]);
      ASSERT_EQ(s->Balance.Nanos(), 100000000000000);
    }
  }
  EXPECT_TRUE(table.SweeperStarted());
}

TEST(SlotTable, SweepDropsKeysIdleForMoreThan300Seconds) {
  std::atomic<int64_t> now{1000};
  SlotTable table([&] { return now.load(); }, [](int64_t) { return false; });
  table.GetSlot("KORVU", "a");
  now = 1100;
  table.GetSlot("KORVU", "b");
  EXPECT_EQ(table.SweepOnce(1300), 0u) << "exactly 300 seconds idle is not yet idle";
  EXPECT_EQ(table.SweepOnce(1301), 1u);
  EXPECT_FALSE(table.HasSlot("KORVU", "a"));
  EXPECT_TRUE(table.HasSlot("KORVU", "b"));
  // Every lookup counts as activity, also one that creates nothing new.
  now = 1390;
  table.GetSlot("KORVU", "b");
  EXPECT_EQ(table.SweepOnce(1601), 0u);
  EXPECT_TRUE(table.HasSlot("KORVU", "b"));
}

// The sweeper sweeps once at start and then every 60 + 240 seconds. A fake clock is
// advanced by the fake sleep, which also notes whether the session is still there.
TEST(SlotTable, OneSweeperRunsOnAFiveMinuteCycle) {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int64_t> now{0};
  std::vector<std::pair<int64_t, bool>> sleeps;  // (seconds, session present before the sleep)
  SlotTable* table_ptr = nullptr;
  bool looked_up = false;  // the sweeper starts before the first lookup has stored its session
  SlotTable table([&] { return now.load(); },
                  [&](int64_t seconds) {
                    std::unique_lock<std::mutex> lock(mu);
                    cv.wait(lock, [&] { return looked_up; });
                    sleeps.emplace_back(seconds, table_ptr->HasSlot("KORVU", "x"));
                    now += seconds;
                    cv.notify_all();
                    return sleeps.size() < 6;
                  });
  table_ptr = &table;
  table.GetSlot("KORVU", "x");  // the first lookup, at t=0, starts the sweeper
  table.GetSlot("KORVU", "y");  // a later lookup starts no second one
  std::unique_lock<std::mutex> lock(mu);
  looked_up = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps.size() == 6; }));
  const std::vector<std::pair<int64_t, bool>> want = {
      {60, true}, {240, true},    // sweep at t=0
      {60, true}, {240, true},    // sweep at t=300: idle exactly 300 seconds, kept
      {60, false}, {240, false},  // sweep at t=600: dropped
  };
  EXPECT_EQ(sleeps, want);
}

}  // namespace
}  // namespace korvu::player
