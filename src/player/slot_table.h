#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "player/slot.h"

namespace korvu::player {

// The live sessions, keyed by the pair (game type, user id), each with the time it expires.
// ("KORVU1", "2") and ("KORVU", "12") are different players.
//
// Lookups of different keys proceed in parallel: the table is split into shards, each
// with its own lock held only for the map operation. Two first lookups of one key get
// the same, fully built session. A session handed out stays valid while anyone holds it,
// even after it has been dropped from the table.
//
// Expiry never walks the table: each shard keeps its keys in a heap ordered by the time
// they fall due. A key that falls due is dropped when its expiry has passed, or put back at
// its later expiry when a lookup extended it; so a lookup on the game path only writes the
// entry's expiry. Due keys are dropped by the sweeper, by sign-ins in the same shard, and
// by a sign-in that finds the table at its cap. The live count is kept as a counter.
class SlotTable {
 public:
  // Seconds since the Unix epoch.
  using Clock = std::function<int64_t()>;
  // Sleeps for the given seconds; returns false when the sweeper should stop. The table
  // wakes a sleeper early when it is destroyed.
  using Sleeper = std::function<bool(int64_t seconds)>;

  // A session is idle after this many seconds without a lookup, unless SetIdleSeconds says
  // otherwise.
  static constexpr int64_t kIdleSeconds = 300;
  static constexpr int64_t kNoLimit = INT64_MAX;

  // With no clock, the wall clock; with no sleeper, a real sleep that the destructor ends
  // and that drops due sessions once a second while it sleeps.
  explicit SlotTable(Clock clock = nullptr, Sleeper sleeper = nullptr);
  ~SlotTable();
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  // Records the lookup time, makes sure the one sweeper runs, and returns the session of
  // the key, creating it (credit 100000, bet 2) when there is none. Never fails. For
  // tools and tests that build sessions directly; requests go through NewSlot and FindSlot.
  std::shared_ptr<Slot> GetSlot(std::string_view game_type, std::string_view uid);

  // Sign-in: a fresh session (credit 100000, bet 2) holding `token`, replacing whatever the
  // key held before, that expires `ttl` seconds from now unless FindSlot finds it. The token
  // is set before anyone else can see the session and never changes afterwards. Null, and
  // the table unchanged, when the key holds no session and `max_live` sessions are live.
  std::shared_ptr<Slot> NewSlot(std::string_view game_type, std::string_view uid,
                                std::string_view token, int64_t ttl = kIdleSeconds,
                                int64_t max_live = kNoLimit);

  // Identification: the live, unexpired session of the key when its token equals `token`
  // (compared in constant time; an empty token matches nothing), which then expires
  // kIdleSeconds from now; otherwise null, and the table is left exactly as it was.
  std::shared_ptr<Slot> FindSlot(std::string_view game_type, std::string_view uid,
                                 std::string_view token);
  // The idle lifetime every later lookup gives a session (the market's idle time-out).
  void SetIdleSeconds(int64_t seconds) { idle_seconds_.store(seconds, std::memory_order_relaxed); }
  // Whether the key has a session in the table.
  bool HasSlot(std::string_view game_type, std::string_view uid) const;
  // Drops the session of the key; its expiry stays.
  void ResetSlot(std::string_view game_type, std::string_view uid);

  // One sweep at time `now`: drops every key whose expiry lies before it (a session looked
  // up last more than kIdleSeconds before, or signed in and never found for more than its
  // ttl), session and expiry alike. Returns how many keys were dropped. Its work is the
  // number of keys that fell due, not the size of the table.
  size_t SweepOnce(int64_t now);

  // Live sessions: a counter, read without any lock.
  size_t Size() const { return static_cast<size_t>(live_.load(std::memory_order_relaxed)); }
  // The table's clock.
  int64_t Now() const { return clock_(); }
  // Whether the sweeper thread has been started.
  bool SweeperStarted() const { return sweeper_started_.load(); }

 private:
  struct Entry {
    std::shared_ptr<Slot> slot;  // null after ResetSlot
    int64_t expires_at = 0;      // dropped once the clock is past it
    int64_t due = 0;             // when its one current heap item falls due
  };
  struct DueItem {
    int64_t due;
    std::string key;
  };
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry> map;
    std::vector<DueItem> heap;  // earliest due first
    // The earliest due time in `heap`, readable without the lock (a sweep skips a shard
    // with nothing due).
    std::atomic<int64_t> next_due{INT64_MAX};
  };
  static constexpr size_t kShards = 64;

  Shard& ShardOf(const std::string& key) const;
  // Under the shard's lock: gives the entry a heap item when it has none that falls due by
  // its expiry.
  static void Schedule(Shard& shard, const std::string& key, Entry& e, bool inserted);
  // Under the shard's lock: handles at most `limit` items due before `now`; returns the
  // keys dropped.
  size_t DrainDue(Shard& shard, int64_t now, size_t limit);
  void StartSweeper();
  void SweepLoop();
  bool DefaultSleep(int64_t seconds);

  Clock clock_;
  Sleeper sleeper_;
  mutable std::array<Shard, kShards> shards_;
  std::atomic<int64_t> live_{0};
  std::atomic<int64_t> idle_seconds_{kIdleSeconds};

  std::atomic<bool> sweeper_started_{false};
  std::thread sweeper_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace korvu::player
