#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvu::player {

// The tokens this instance has seen a shared store accept, each for as long as the store is
// known to keep that session: a request whose token matches one may take its turn on the
// player at once; any other is first checked by the store, outside the player's queue, so
// that requests nobody vouched for never wait in an honest client's line (nor make the store
// send the player's whole record).
//
// An entry is valid until the session's expiry as the store set it when the entry was made;
// within that time nothing but an operator's hand can put another token under the key (a
// sign-in never replaces a live session). Split in shards, each with a small lock held only
// for a look-up; each shard keeps at most a fixed number of entries and drops an arbitrary
// one for a new one (a dropped entry only costs a check).
class TokenCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kShards = 64;
  static constexpr size_t kPerShard = 1024;

  // Whether `token` is the one vouched for `key` and still valid at `now`.
  bool Matches(const std::string& key, std::string_view token, Clock::time_point now);
  // The store accepted `token` for `key`, and keeps the session at least until `until`.
  void Vouch(const std::string& key, std::string_view token, Clock::time_point until);
  // The store no longer holds `key` with `token`: its entry goes (an entry of another token stays).
  void Forget(const std::string& key, std::string_view token);
  size_t Size();

 private:
  struct Entry {
    std::string token;
    Clock::time_point until;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Entry> entries;
  };
  Shard& ShardOf(const std::string& key);
  std::array<Shard, kShards> shards_;
};

}  // namespace korvu::player
