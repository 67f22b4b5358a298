#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace korvu::http {

// Open connections per client address, each address held to a cap, so that one client
// cannot take the room that a server's connection limit leaves for everybody.
//
// Touched only when a connection is accepted and when it ends, never per request. The
// table is split into shards by address, each with its own small lock: connections that
// end on different event loops at once rarely meet, and with one listener every admission
// already comes from one thread. One table serves every event loop of a server, so the cap
// holds for an address however its connections are spread over the loops.
class AddressCounts {
 public:
  // An address in its 16-byte IPv6 form; an IPv4 address as its IPv4-mapped form.
  using Key = std::array<uint8_t, 16>;

  explicit AddressCounts(size_t cap) : cap_(cap) {}
  AddressCounts(const AddressCounts&) = delete;
  AddressCounts& operator=(const AddressCounts&) = delete;

  // Counts one more connection from `key` and returns true, unless `cap` connections from
  // it are open already (false; nothing is counted).
  bool TryAdd(const Key& key);
  // One connection from `key` that TryAdd admitted has ended. An address with none left is
  // forgotten, so the table holds only addresses with open connections.
  void Remove(const Key& key);
  // Connections open from `key` now.
  size_t Count(const Key& key) const;
  // Addresses with an open connection now.
  size_t Addresses() const;

 private:
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<Key, uint32_t, KeyHash> counts;
  };
  static constexpr size_t kShards = 16;

  Shard& ShardOf(const Key& key) { return shards_[KeyHash{}(key) >> 60]; }
  const Shard& ShardOf(const Key& key) const { return shards_[KeyHash{}(key) >> 60]; }

  const size_t cap_;
  std::array<Shard, kShards> shards_;
};

}  // namespace korvu::http
