#include "audit/lane.h"

#include <algorithm>

#include "log/logger.h"
#include "util/log_throttle.h"

namespace korvu::audit {
namespace {

// Lines one write hands the destination: a Kafka destination sends them all before waiting
// for the acknowledgements, so one round trip carries many.
constexpr size_t kBatch = 512;
// Lines that wake the thread while it gathers: a burst is written at once.
constexpr size_t kWakeLines = kBatch / 2;
// How long the thread gathers lines after a write before it sleeps until the next one. A
// busy server then pays one wake-up and one write per many lines instead of per line; an
// idle one pays two wake-ups for a lone line. Lines are already taken when it waits: this
// delays only when they reach the destination.
constexpr auto kGather = std::chrono::milliseconds(2);

}  // namespace

Lane::Lane(std::string name, std::unique_ptr<log::Writer> target, bool with_newline, size_t high_water,
           std::chrono::milliseconds retry_pause)
    : name_(std::move(name)),
      target_(std::move(target)),
      with_newline_(with_newline),
      high_water_(high_water),
      retry_pause_(retry_pause) {
  views_.reserve(kBatch);
  thread_ = std::thread([this] { Run(); });
}

Lane::~Lane() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    draining_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Lane::Push(std::string_view line) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.bytes.append(line);
    queue_.bytes.push_back('\n');
    queue_.ends.push_back(queue_.bytes.size());
    pending_.fetch_add(1, std::memory_order_relaxed);
    wake = asleep_ || queue_.ends.size() == kWakeLines;
    asleep_ = false;
  }
  if (wake) wake_.notify_one();
}

bool Lane::Take(std::unique_lock<std::mutex>& lock) {
  const auto stop_now = [&] { return stopping_ && !draining_; };
  if (queue_.ends.empty() && !stopping_) {
    wake_.wait_for(lock, kGather, [&] { return stopping_ || queue_.ends.size() >= kWakeLines; });
  }
  if (queue_.ends.empty() && !stopping_) {
    asleep_ = true;
    wake_.wait(lock, [&] { return stopping_ || !queue_.ends.empty(); });
    asleep_ = false;
  }
  if (queue_.ends.empty() || stop_now()) return false;  // stopping, everything written
  std::swap(queue_, taken_);
  queue_.Clear();
  return true;
}

void Lane::Run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (taken_.first == taken_.ends.size() && !Take(lock)) return;
      if (stopping_ && !draining_) return;
    }
    const bool ok = WriteTaken();
    std::unique_lock<std::mutex> lock(mu_);
    if (pending_.load(std::memory_order_relaxed) == 0) idle_.notify_all();
    // After a failure, pause before trying again (a stop without drain ends the pause).
    if (!ok) wake_.wait_for(lock, retry_pause_, [&] { return stopping_ && !draining_; });
  }
}

bool Lane::WriteTaken() {
  while (taken_.first < taken_.ends.size()) {
    const size_t count = std::min(kBatch, taken_.ends.size() - taken_.first);
    const size_t done = WriteChunk(taken_.first, count);
    taken_.first += done;
    written_.fetch_add(done, std::memory_order_release);
    pending_.fetch_sub(done, std::memory_order_relaxed);
    if (done < count) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      ReportFailure(done < errors_.size() ? errors_[done] : std::string("no result"));
      return false;
    }
  }
  taken_.Clear();
  if (failing_.exchange(false, std::memory_order_relaxed)) {
    log::Log().Infof("audit journal: the %s destination takes records again", name_);
  }
  return true;
}

size_t Lane::WriteChunk(size_t first, size_t count) {
  views_.clear();
  for (size_t i = first; i < first + count; ++i) {
    std::string_view v = taken_.Line(i);
    if (!with_newline_) v.remove_suffix(1);
    views_.push_back(v);
  }
  target_->WriteEach(views_, errors_);
  size_t done = 0;
  while (done < count && done < errors_.size() && errors_[done].empty()) ++done;
  return done;
}

void Lane::ReportFailure(const std::string& error) {
  static util::LogThrottle throttle(std::chrono::seconds(10));
  uint64_t held_back = 0;
  const bool first = !failing_.exchange(true, std::memory_order_relaxed);
  if (!throttle.Allow(held_back) && !first) return;
  log::Log().Warnf("audit journal: the %s destination failed (%s); %d records wait and are retried; "
                   "new rounds are refused until it takes them",
                   name_, error, static_cast<int64_t>(pending_.load(std::memory_order_relaxed)));
}

uint64_t Lane::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  draining_ = true;
  stopping_ = true;
  wake_.notify_all();
  idle_.wait_until(lock, deadline, [&] { return pending_.load(std::memory_order_relaxed) == 0; });
  draining_ = false;
  const uint64_t left = pending_.load(std::memory_order_relaxed);
  lock.unlock();
  wake_.notify_all();
  // Everything written: the thread ends at once. Otherwise it may be inside a write that
  // takes its own time; the destructor waits for that, the stop does not.
  if (left == 0 && thread_.joinable()) thread_.join();
  return left;
}

LaneCounts Lane::Counts() const {
  LaneCounts c;
  c.name = name_;
  c.queued = pending_.load(std::memory_order_relaxed);
  c.written = written_.load(std::memory_order_relaxed);
  c.failures = failures_.load(std::memory_order_relaxed);
  c.failing = failing_.load(std::memory_order_relaxed);
  return c;
}

}  // namespace korvu::audit
