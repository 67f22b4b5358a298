#include "http/address_limit.h"

namespace korvu::http {

// FNV-1a over the address, then a final mix so that the top bits (which pick the shard)
// depend on every byte, not mostly on the last ones.
size_t AddressCounts::KeyHash::operator()(const Key& k) const {
  uint64_t h = 14695981039346656037ull;
  for (const uint8_t b : k) {
    h ^= b;
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

static_assert(sizeof(size_t) == 8, "the shard is picked by the hash's top four bits");

bool AddressCounts::TryAdd(const Key& key) {
  if (cap_ == 0) return false;  // and no empty entry is left behind
  Shard& s = ShardOf(key);
  std::lock_guard<std::mutex> lock(s.mu);
  uint32_t& n = s.counts[key];
  if (n >= cap_) return false;
  ++n;
  return true;
}

void AddressCounts::Remove(const Key& key) {
  Shard& s = ShardOf(key);
  std::lock_guard<std::mutex> lock(s.mu);
  const auto it = s.counts.find(key);
  if (it == s.counts.end()) return;
  if (--it->second == 0) s.counts.erase(it);
}

size_t AddressCounts::Count(const Key& key) const {
  const Shard& s = ShardOf(key);
  std::lock_guard<std::mutex> lock(s.mu);
  const auto it = s.counts.find(key);
  return it == s.counts.end() ? 0 : it->second;
}

size_t AddressCounts::Addresses() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard<std::mutex> lock(s.mu);
    n += s.counts.size();
  }
  return n;
}

}  // namespace korvu::http
