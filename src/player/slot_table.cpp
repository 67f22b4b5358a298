#include "player/slot_table.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "util/base32.h"
#include "util/identity.h"

namespace korvu::player {
namespace {

// Builds the session key into a per-thread buffer, so that a lookup of a live session
// allocates nothing. The game type's length comes first, so that no two pairs share a key
// whatever bytes they hold.
const std::string& MakeKey(std::string_view game_type, std::string_view uid) {
  thread_local std::string key;
  char len[24];
  key.assign(len, std::to_chars(len, len + sizeof len, game_type.size()).ptr);
  key += ':';
  key.append(game_type);
  key.append(uid);
  return key;
}

// The heap order: the earliest due time at the front.
constexpr auto kLaterDue = [](const auto& a, const auto& b) { return a.due > b.due; };

}  // namespace

SlotTable::SlotTable(Clock clock, Sleeper sleeper)
    : clock_(clock ? std::move(clock) : Clock(util::NowSeconds)), sleeper_(std::move(sleeper)) {}

SlotTable::~SlotTable() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

SlotTable::Shard& SlotTable::ShardOf(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

std::shared_ptr<Slot> SlotTable::GetSlot(std::string_view game_type, std::string_view uid) {
  const std::string& key = MakeKey(game_type, uid);
  const int64_t now = clock_();
  StartSweeper();
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto [it, inserted] = shard.map.try_emplace(key);
  Entry& e = it->second;
  e.expires_at = now + idle_seconds_.load(std::memory_order_relaxed);
  Schedule(shard, key, e, inserted);
  if (!e.slot) {
    e.slot = std::make_shared<Slot>(game_type, uid);
    live_.fetch_add(1, std::memory_order_relaxed);
  }
  return e.slot;
}

std::shared_ptr<Slot> SlotTable::NewSlot(std::string_view game_type, std::string_view uid,
                                         std::string_view token, int64_t ttl, int64_t max_live) {
  auto fresh = std::make_shared<Slot>(game_type, uid);
  fresh->Token.Set(token);
  const int64_t now = clock_();
  StartSweeper();
  // At the cap, sessions that have fallen due are dropped first: expired sessions never
  // refuse a sign-in.
  if (live_.load(std::memory_order_relaxed) >= max_live) SweepOnce(now);
  const std::string& key = MakeKey(game_type, uid);
  Shard& shard = ShardOf(key);
  std::shared_ptr<Slot> replaced;  // released outside the lock
  std::lock_guard<std::mutex> lock(shard.mu);
  // Each sign-in adds one heap item and handles up to two that fell due, so a flood of
  // sign-ins clears its own expired sessions as it goes.
  DrainDue(shard, now, 2);
  auto [it, inserted] = shard.map.try_emplace(key);
  Entry& e = it->second;
  if (!e.slot && live_.fetch_add(1, std::memory_order_relaxed) >= max_live) {
    live_.fetch_sub(1, std::memory_order_relaxed);
    if (inserted) shard.map.erase(it);
    return nullptr;
  }
  e.expires_at = now + ttl;
  Schedule(shard, key, e, inserted);
  replaced = std::exchange(e.slot, fresh);
  return fresh;
}

std::shared_ptr<Slot> SlotTable::FindSlot(std::string_view game_type, std::string_view uid,
                                          std::string_view token) {
  const std::string& key = MakeKey(game_type, uid);
  const int64_t now = clock_();
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.map.find(key);
  if (it == shard.map.end() || !it->second.slot) return nullptr;
  // Expired but not yet dropped: as good as gone.
  if (it->second.expires_at < now) return nullptr;
  // The token never changes after NewSlot, so it may be read without the session's locks.
  if (!util::SecretEquals(token, it->second.slot->Token.Get())) return nullptr;
  // Only the expiry is written: the heap item stays, and is put back at this expiry when it
  // falls due.
  it->second.expires_at = now + idle_seconds_.load(std::memory_order_relaxed);
  return it->second.slot;
}

bool SlotTable::HasSlot(std::string_view game_type, std::string_view uid) const {
  const std::string& key = MakeKey(game_type, uid);
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.map.find(key);
  return it != shard.map.end() && it->second.slot != nullptr;
}

void SlotTable::ResetSlot(std::string_view game_type, std::string_view uid) {
  const std::string& key = MakeKey(game_type, uid);
  Shard& shard = ShardOf(key);
  std::shared_ptr<Slot> dropped;  // released outside the lock
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.map.find(key);
  if (it == shard.map.end() || !it->second.slot) return;
  dropped = std::move(it->second.slot);
  live_.fetch_sub(1, std::memory_order_relaxed);
}

void SlotTable::Schedule(Shard& shard, const std::string& key, Entry& e, bool inserted) {
  if (!inserted && e.due <= e.expires_at) return;  // its item falls due in time
  e.due = e.expires_at;
  shard.heap.push_back({e.due, key});
  std::push_heap(shard.heap.begin(), shard.heap.end(), kLaterDue);
  shard.next_due.store(shard.heap.front().due, std::memory_order_relaxed);
}

size_t SlotTable::DrainDue(Shard& shard, int64_t now, size_t limit) {
  size_t dropped = 0;
  auto& heap = shard.heap;
  for (; limit > 0 && !heap.empty() && heap.front().due < now; --limit) {
    std::pop_heap(heap.begin(), heap.end(), kLaterDue);
    DueItem item = std::move(heap.back());
    heap.pop_back();
    auto it = shard.map.find(item.key);
    // An item that a later, earlier-due one replaced is stale.
    if (it == shard.map.end() || it->second.due != item.due) continue;
    Entry& e = it->second;
    if (e.expires_at < now) {
      if (e.slot) live_.fetch_sub(1, std::memory_order_relaxed);
      shard.map.erase(it);
      ++dropped;
      continue;
    }
    // A lookup extended it: back in the heap at its new expiry.
    e.due = item.due = e.expires_at;
    heap.push_back(std::move(item));
    std::push_heap(heap.begin(), heap.end(), kLaterDue);
  }
  shard.next_due.store(heap.empty() ? INT64_MAX : heap.front().due, std::memory_order_relaxed);
  return dropped;
}

size_t SlotTable::SweepOnce(int64_t now) {
  // Batches keep each hold of a shard's lock short even when many keys fell due at once.
  constexpr size_t kBatch = 1024;
  size_t dropped = 0;
  for (Shard& shard : shards_) {
    while (shard.next_due.load(std::memory_order_relaxed) < now) {
      std::lock_guard<std::mutex> lock(shard.mu);
      dropped += DrainDue(shard, now, kBatch);
    }
  }
  return dropped;
}

void SlotTable::StartSweeper() {
  if (sweeper_started_.load(std::memory_order_acquire)) return;
  bool expected = false;
  if (!sweeper_started_.compare_exchange_strong(expected, true)) return;
  sweeper_ = std::thread([this] { SweepLoop(); });
}

bool SlotTable::DefaultSleep(int64_t seconds) {
  // Wakes once a second to drop what fell due, so that a sign-in's short life ends within a
  // second of its expiry, in memory and in the live count alike; a second with nothing due
  // costs one read per shard.
  std::unique_lock<std::mutex> lock(stop_mu_);
  for (int64_t i = 0; i < seconds; ++i) {
    if (stop_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) return false;
    lock.unlock();
    SweepOnce(clock_());
    lock.lock();
  }
  return !stopping_;
}

void SlotTable::SweepLoop() {
  auto sleep = [this](int64_t s) {
    {
      std::lock_guard<std::mutex> lock(stop_mu_);
      if (stopping_) return false;
    }
    return sleeper_ ? sleeper_(s) : DefaultSleep(s);
  };
  // A sweep at once, then one every 300 seconds (slept as 60 + 240).
  for (;;) {
    SweepOnce(clock_());
    if (!sleep(60) || !sleep(240)) return;
  }
}

}  // namespace korvu::player
