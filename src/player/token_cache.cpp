/*
 * Remembers one accepted token and its end time per key. Vouch writes the entry, Matches answers
 * from it and removes it once outdated, and Forget withdraws it early. A key maps to one shard,
 * whose lock covers the whole step.
 */
#include "player/token_cache.h"

#include <functional>

#include "util/identity.h"

namespace korvu::player {

TokenCache::Shard& TokenCache::ShardOf(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

bool TokenCache::Matches(const std::string& key, std::string_view token, Clock::time_point now) {
  Shard& s = ShardOf(key);
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return false;
  // The end is exclusive: an entry valid until T no longer matches at T itself.
  if (it->second.until <= now) {
    s.entries.erase(it);
    return false;
  }
  return util::SecretEquals(token, it->second.token);
}

void TokenCache::Vouch(const std::string& key, std::string_view token, Clock::time_point until) {
  Shard& s = ShardOf(key);
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.entries.find(key);
  if (it == s.entries.end()) {
    // Only a new key evicts, so renewing a key in a full shard costs no other entry.
    if (s.entries.size() >= kPerShard) s.entries.erase(s.entries.begin());
    it = s.entries.try_emplace(key).first;
  }
  it->second.token.assign(token);
  it->second.until = until;
}

void TokenCache::Forget(const std::string& key, std::string_view token) {
  Shard& s = ShardOf(key);
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.entries.find(key);
  if (it != s.entries.end() && util::SecretEquals(token, it->second.token)) s.entries.erase(it);
}

// Shards are locked in turn, so the sum may mix moments; outdated entries not yet removed count
// too.
size_t TokenCache::Size() {
  size_t n = 0;
  for (Shard& s : shards_) {
    std::lock_guard<std::mutex> lock(s.mu);
    n += s.entries.size();
  }
  return n;
}

}  // namespace korvu::player
