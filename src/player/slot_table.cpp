#include "player/slot_table.h"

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
  Entry& e = shard.map[key];
  e.last_lookup = now;
  if (!e.slot) e.slot = std::make_shared<Slot>(game_type, uid);
  return e.slot;
}

std::shared_ptr<Slot> SlotTable::NewSlot(std::string_view game_type, std::string_view uid,
                                         std::string_view token) {
  auto fresh = std::make_shared<Slot>(game_type, uid);
  fresh->Token.Set(token);
  const std::string& key = MakeKey(game_type, uid);
  const int64_t now = clock_();
  StartSweeper();
  Shard& shard = ShardOf(key);
  std::shared_ptr<Slot> replaced;  // released outside the lock
  std::lock_guard<std::mutex> lock(shard.mu);
  Entry& e = shard.map[key];
  e.last_lookup = now;
  replaced = std::exchange(e.slot, fresh);
  return fresh;
}

std::shared_ptr<Slot> SlotTable::FindSlot(std::string_view game_type, std::string_view uid,
                                          std::string_view token) {
  const std::string& key = MakeKey(game_type, uid);
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.map.find(key);
  if (it == shard.map.end() || !it->second.slot) return nullptr;
  // The token never changes after NewSlot, so it may be read without the session's locks.
  if (!util::SecretEquals(token, it->second.slot->Token.Get())) return nullptr;
  it->second.last_lookup = clock_();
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
  if (it != shard.map.end()) dropped = std::move(it->second.slot);
}

size_t SlotTable::SweepOnce(int64_t now) {
  size_t dropped = 0;
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mu);
    for (auto it = shard.map.begin(); it != shard.map.end();) {
      if (now - it->second.last_lookup > kIdleSeconds) {
        it = shard.map.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
  }
  return dropped;
}

size_t SlotTable::Size() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mu);
    for (const auto& kv : shard.map) n += kv.second.slot != nullptr;
  }
  return n;
}

void SlotTable::StartSweeper() {
  if (sweeper_started_.load(std::memory_order_acquire)) return;
  bool expected = false;
  if (!sweeper_started_.compare_exchange_strong(expected, true)) return;
  sweeper_ = std::thread([this] { SweepLoop(); });
}

bool SlotTable::DefaultSleep(int64_t seconds) {
  std::unique_lock<std::mutex> lock(stop_mu_);
  return !stop_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_; });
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
