#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvu::player {

// One player's requests on one instance, one at a time, without holding a thread: a request
// that finds another of its player in progress leaves its continuation here, and it is
// posted to the requester's own loop when the ones before it have left. The map is split in
// shards, each with a small lock held only to look a player up.
class PlayerQueue {
 public:
  enum class Admit { kNow, kQueued, kFull };
  // Waiting requests at most per player; one more is refused (kFull).
  static constexpr size_t kMaxWaiting = 64;

  // kNow: no request of `key` is in progress; the caller goes on and calls Leave once done.
  // kQueued: `resume` runs on `io` when its turn comes (and must call Leave in the end).
  // kFull: too many are waiting; nothing was queued.
  Admit Enter(const std::string& key, boost::asio::io_context& io, std::function<void()> resume);
  // Ends the turn of the request in progress for `key`.
  void Leave(const std::string& key);
  // Players with a request in progress (for tests).
  size_t Busy();

 private:
  struct Waiter {
    boost::asio::io_context* io;
    std::function<void()> resume;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::vector<Waiter>> busy;
  };
  Shard& ShardOf(const std::string& key);
  std::array<Shard, 64> shards_;
};

}  // namespace korvu::player
