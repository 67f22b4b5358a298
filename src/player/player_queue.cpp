/*
 * Serializes requests per key. A key's presence in its shard's map means a request is running, and
 * its vector holds the waiters in arrival order. Enter claims the key or queues; Leave passes the
 * turn on or erases the key. Each admitted request must call Leave once, or later ones wait
 * forever.
 */
#include "player/player_queue.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace korvu::player {

PlayerQueue::Shard& PlayerQueue::ShardOf(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % shards_.size()];
}

PlayerQueue::Admit PlayerQueue::Enter(const std::string& key, boost::asio::io_context& io,
                                      std::function<void()> resume) {
  Shard& s = ShardOf(key);
  std::lock_guard<std::mutex> lock(s.mu);
  auto [it, fresh] = s.busy.try_emplace(key);
  if (fresh) return Admit::kNow;
  if (it->second.size() >= kMaxWaiting) return Admit::kFull;
  it->second.push_back(Waiter{&io, std::move(resume)});
  return Admit::kQueued;
}

void PlayerQueue::Leave(const std::string& key) {
  Shard& s = ShardOf(key);
  Waiter next{};
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.busy.find(key);
    if (it == s.busy.end()) return;
    if (it->second.empty()) {
      s.busy.erase(it);
      return;
    }
    // The key stays in the map during the handover, so a newcomer queues instead of overtaking.
    next = std::move(it->second.front());
    it->second.erase(it->second.begin());
  }
  boost::asio::post(*next.io, std::move(next.resume));
}

size_t PlayerQueue::Busy() {
  size_t n = 0;
  for (Shard& s : shards_) {
    std::lock_guard<std::mutex> lock(s.mu);
    n += s.busy.size();
  }
  return n;
}

}  // namespace korvu::player
