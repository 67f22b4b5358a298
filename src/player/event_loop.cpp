/*
 * Tracks the calling thread's innermost scope in a thread-local pointer. Each scope saves the
 * previous one and restores it on destruction, so nested scopes must end in reverse order.
 */
#include "player/event_loop.h"

#include <utility>

namespace korvu::player {
namespace {
thread_local LoopScope* current = nullptr;
}  // namespace

LoopScope::LoopScope(boost::asio::io_context& io) : io_(io), outer_(current) { current = this; }

LoopScope::~LoopScope() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hooks.swap(at_exit_);
  }
  // Hooks run outside the lock, so one may call AtExit without deadlock, and Current() still
  // returns this scope.
  for (auto& h : hooks) h();
  current = outer_;
}

LoopScope* LoopScope::Current() { return current; }

void LoopScope::AtExit(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  at_exit_.push_back(std::move(hook));
}

}  // namespace korvu::player
