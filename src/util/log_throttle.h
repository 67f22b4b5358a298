#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace korvu::util {

// Lets one log entry through per interval and counts the ones held back, so that a flood of
// one kind of refusal costs a log line a second rather than a line per request. Lock-free:
// one relaxed read on the path of a held-back entry, and one increment.
class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::nanoseconds interval = std::chrono::seconds(1))
      : interval_(interval.count()) {}

  // Whether an entry may be written at `now_ns` (a steady clock); when it may, `held_back`
  // is how many were held back since the last one written.
  bool Allow(int64_t now_ns, uint64_t& held_back) {
    int64_t next = next_ns_.load(std::memory_order_relaxed);
    if (now_ns < next || !next_ns_.compare_exchange_strong(next, now_ns + interval_)) {
      held_back_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    held_back = held_back_.exchange(0, std::memory_order_relaxed);
    return true;
  }
  bool Allow(uint64_t& held_back) {
    return Allow(std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count(),
                 held_back);
  }

 private:
  const int64_t interval_;
  std::atomic<int64_t> next_ns_{INT64_MIN};
  std::atomic<uint64_t> held_back_{0};
};

}  // namespace korvu::util
