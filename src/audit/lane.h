#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/sink.h"

namespace korvu::audit {

// Counts of one destination of the journal, for the metrics.
struct LaneCounts {
  std::string name;        // "file" or "kafka"
  uint64_t queued = 0;     // lines waiting for it (its queue and the batch in hand)
  uint64_t written = 0;    // lines it took
  uint64_t failures = 0;   // failed writes (each retried until it succeeds)
  bool failing = false;    // its last write failed
};

// One destination of the journal behind a queue and a thread of its own. Lines leave in
// the order they came and none is ever dropped: a failed write is tried again, from the
// first line that failed, after a pause, until it succeeds or the lane is stopped.
// Push never waits on the destination. The lane is "behind" when more than `high_water`
// lines wait or its last write failed; the journal then refuses new rounds.
//
// The queue is one byte buffer that the thread swaps for its own, so that a line costs a
// copy and no allocation; the thread is woken only when it sleeps with nothing to do, or
// when many lines wait, and otherwise gathers what comes for a short while, so that one
// wake-up and one write carry many lines.
class Lane {
 public:
  // `target` gets whole lines; `with_newline` says whether each keeps its line feed (a file)
  // or goes without it (a Kafka record).
  Lane(std::string name, std::unique_ptr<log::Writer> target, bool with_newline, size_t high_water,
       std::chrono::milliseconds retry_pause);
  // Stops after the write in progress (if any); lines still waiting are lost. Drain first.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Queues one line (without its line feed; the lane adds it).
  void Push(std::string_view line);
  bool Behind() const {
    return failing_.load(std::memory_order_relaxed) || pending_.load(std::memory_order_relaxed) > high_water_;
  }
  // Waits until every line pushed so far is written, at most until `deadline`, and stops
  // the thread (a write in progress at the deadline is left to finish; the destructor waits
  // for it). Returns how many lines were left unwritten.
  uint64_t Drain(std::chrono::steady_clock::time_point deadline);

  LaneCounts Counts() const;
  // Lines written since the lane began: the first this many pushed.
  uint64_t Written() const { return written_.load(std::memory_order_acquire); }
  const std::string& name() const { return name_; }

 private:
  void Run();
  // Waits for lines and swaps them into taken_; false when the thread is to end.
  bool Take(std::unique_lock<std::mutex>& lock);
  // Writes taken_ from its first unwritten line, in chunks; false when a write failed.
  bool WriteTaken();
  // Writes one chunk of taken_; returns how many of its lines were written.
  size_t WriteChunk(size_t first, size_t count);
  void ReportFailure(const std::string& error);

  const std::string name_;
  const std::unique_ptr<log::Writer> target_;
  const bool with_newline_;
  const size_t high_water_;
  const std::chrono::milliseconds retry_pause_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;  // Drain: nothing waiting
  // Lines queued, each with its line feed, back to back; ends_[i] is where line i ends.
  struct Lines {
    std::string bytes;
    std::vector<size_t> ends;
    size_t first = 0;  // lines before it are written (the thread's copy only)
    std::string_view Line(size_t i) const {
      const size_t begin = i == 0 ? 0 : ends[i - 1];
      return std::string_view(bytes).substr(begin, ends[i] - begin);
    }
    void Clear() {
      bytes.clear();
      ends.clear();
      first = 0;
    }
  };
  Lines queue_;
  bool stopping_ = false;
  bool draining_ = false;
  bool asleep_ = false;  // the thread waits with nothing queued: the next Push wakes it

  Lines taken_;  // the thread's own: lines taken, not all written
  std::vector<std::string_view> views_;
  std::vector<std::string> errors_;
  std::atomic<uint64_t> pending_{0}, written_{0}, failures_{0};
  std::atomic<bool> failing_{false};
  std::thread thread_;
};

}  // namespace korvu::audit
