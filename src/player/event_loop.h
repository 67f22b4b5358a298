#pragma once

// Which event loop the calling thread runs, for stores that answer asynchronously and keep
// their connections per loop.

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace korvu::player {

// Marks the calling thread as the one running `io` for the scope's life. Whatever was
// registered with AtExit runs when the scope ends, on this thread, while `io` still exists:
// a store frees the connections it made on that loop.
class LoopScope {
 public:
  explicit LoopScope(boost::asio::io_context& io);
  ~LoopScope();
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;

  // The scope of the calling thread; null on a thread that runs no loop.
  static LoopScope* Current();
  boost::asio::io_context& io() { return io_; }
  // Runs `hook` when the scope ends (from any thread).
  void AtExit(std::function<void()> hook);

 private:
  boost::asio::io_context& io_;
  LoopScope* outer_;
  std::mutex mu_;
  std::vector<std::function<void()>> at_exit_;
};

}  // namespace korvu::player
