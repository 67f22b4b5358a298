#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "player/slot.h"

namespace korvu::player {

// The live sessions, keyed by the pair (game type, user id), with the time of each key's
// last lookup. ("KORVU1", "2") and ("KORVU", "12") are different players.
//
// Lookups of different keys proceed in parallel: the table is split into shards, each
// with its own lock held only for the map operation. Two first lookups of one key get
// the same, fully built session. A session handed out stays valid while anyone holds it,
// even after the sweeper has dropped it from the table.
class SlotTable {
 public:
  // Seconds since the Unix epoch.
  using Clock = std::function<int64_t()>;
  // Sleeps for the given seconds; returns false when the sweeper should stop. The table
  // wakes a sleeper early when it is destroyed.
  using Sleeper = std::function<bool(int64_t seconds)>;

  // A session is idle after this many seconds without a lookup.
  static constexpr int64_t kIdleSeconds = 300;

  // With no clock, the wall clock; with no sleeper, a real sleep that the destructor ends.
  explicit SlotTable(Clock clock = nullptr, Sleeper sleeper = nullptr);
  ~SlotTable();
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  // Records the lookup time, makes sure the one sweeper runs, and returns the session of
  // the key, creating it (credit 100000, bet 2) when there is none. Never fails. For
  // tools and tests that build sessions directly; requests go through NewSlot and FindSlot.
  std::shared_ptr<Slot> GetSlot(std::string_view game_type, std::string_view uid);

  // Sign-in: a fresh session (credit 100000, bet 2) holding `token`, replacing whatever the
  // key held before. The token is set before anyone else can see the session and never
  // changes afterwards.
  std::shared_ptr<Slot> NewSlot(std::string_view game_type, std::string_view uid,
                                std::string_view token);

  // Identification: the live session of the key when its token equals `token` (compared in
  // constant time; an empty token matches nothing), after recording the lookup time;
  // otherwise null, and the table is left exactly as it was.
  std::shared_ptr<Slot> FindSlot(std::string_view game_type, std::string_view uid,
                                 std::string_view token);
  // Whether the key has a live session.
  bool HasSlot(std::string_view game_type, std::string_view uid) const;
  // Drops the session of the key; its last-lookup time stays.
  void ResetSlot(std::string_view game_type, std::string_view uid);

  // One sweep at time `now`: drops every key whose last lookup is more than kIdleSeconds
  // before it, session and lookup time alike. Returns how many keys were dropped.
  size_t SweepOnce(int64_t now);

  // Live sessions.
  size_t Size() const;
  // Whether the sweeper thread has been started.
  bool SweeperStarted() const { return sweeper_started_.load(); }

 private:
  struct Entry {
    std::shared_ptr<Slot> slot;  // null after ResetSlot
    int64_t last_lookup = 0;
  };
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry> map;
  };
  static constexpr size_t kShards = 64;

  Shard& ShardOf(const std::string& key) const;
  void StartSweeper();
  void SweepLoop();
  bool DefaultSleep(int64_t seconds);

  Clock clock_;
  Sleeper sleeper_;
  mutable std::array<Shard, kShards> shards_;

  std::atomic<bool> sweeper_started_{false};
  std::thread sweeper_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace korvu::player
