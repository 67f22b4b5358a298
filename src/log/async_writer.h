#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "log/sink.h"

namespace korvu::log {

// Counts of one log destination, for the metrics.
struct WriterCounts {
  uint64_t written = 0;  // entries the destination took
  uint64_t failed = 0;   // entries the destination refused (write errors)
  uint64_t dropped = 0;  // entries never handed to it: the queue was full
};

// Puts a destination behind a bounded queue and a thread of its own, so that a slow, full
// or broken destination (a pipe nobody reads, a full disk, unreachable brokers) never
// holds up the thread that logs: Write only appends to the queue.
//
// When the queue holds `max_bytes`, further entries are dropped and counted, never kept
// without bound and never lost silently: the first drop of an episode and the episode's
// total when it ends are reported through `report` (one line each). Write errors of the
// destination are reported the same way, once per episode. Entries leave in the order
// they came; a byte-stream destination (a file descriptor, a file) gets them in batches
// of whole entries, so that one system call carries many.
//
// The thread is woken by the first entry after it went idle and then lingers a moment
// (`linger`, kLinger unless told) to gather more, unless a batch's worth arrives, a Flush
// asks or the writer stops. A busy server thus wakes it a few hundred times a second
// rather than once per loop turn of every event loop, which on a small machine takes real
// time from serving.
class AsyncWriter final : public Writer {
 public:
  // Receives report lines (without time or line feed); called from any thread, it must
  // not block (it is itself usually an AsyncWriter's Write).
  using Reporter = std::function<void(std::string_view line)>;

  // How long the thread gathers entries after the first one before writing them.
  static constexpr std::chrono::milliseconds kLinger{2};

  AsyncWriter(std::string name, std::unique_ptr<Writer> target, bool byte_stream, size_t max_bytes,
              Reporter report, std::chrono::milliseconds linger = kLinger);
  // Delivers what is queued for at most a second, then stops the thread.
  ~AsyncWriter() override;
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // Queues the entry, or drops and counts it when the queue is full. Never blocks on the
  // destination; returns an empty string.
  std::string Write(std::string_view entry) override;
  // Waits until everything queued has been handed to the destination (and the
  // destination's own Flush has run), at most `timeout`.
  std::string Flush(std::chrono::milliseconds timeout) override;

  WriterCounts Counts() const;
  const std::string& name() const { return name_; }

 private:
  void Run();
  void Deliver(std::string_view batch, const std::vector<uint32_t>& ends);
  // Counts n entries written (err empty) or failed, reporting each episode of failures.
  void Count(uint64_t n, const std::string& err);
  void Report(const std::string& line);

  const std::string name_;
  const std::unique_ptr<Writer> target_;
  const bool byte_stream_;
  const size_t max_bytes_;
  const Reporter report_;
  const std::chrono::milliseconds linger_;

  mutable std::mutex mu_;
  std::condition_variable wake_;     // the thread: something to write, or stop
  std::condition_variable drained_;  // Flush: the queue is empty and nothing in hand
  std::string queue_;                // entries, back to back
  std::vector<uint32_t> ends_;       // where each queued entry ends in queue_
  bool busy_ = false;                // the thread holds a batch it has not finished
  size_t in_hand_ = 0;               // bytes of that batch not yet delivered
  size_t in_hand_entries_ = 0;       // and its entries not yet delivered
  bool stopping_ = false;
  int flushing_ = 0;  // Flush calls waiting: no lingering
  // What the thread waits for, so that Write wakes it only when that has happened.
  enum class Waiting { kNothing, kAnEntry, kABatch } waiting_ = Waiting::kNothing;
  uint64_t dropped_in_episode_ = 0;

  std::atomic<uint64_t> written_{0}, failed_{0}, dropped_{0};
  uint64_t failed_in_episode_ = 0;  // the thread's own
  std::vector<std::string_view> entries_;  // the thread's own: one WriteEach call
  std::vector<std::string> errors_;
  std::thread thread_;
};

// The process's standard output and error as queued destinations, shared by every part
// that writes there (the console sink and the access lines use the same one, so their
// lines never splice). Each is created on first use and lives until the process ends.
// Reports about standard output go to standard error; those about standard error are
// counted only.
AsyncWriter& StdoutChannel();
AsyncWriter& StderrChannel();

// Writes a report line (time first) to the standard-error channel without waiting.
void ReportOnStderr(std::string_view line);

// The counts of every queued writer alive now, by name (for the metrics). Writers of one
// name are summed.
std::vector<std::pair<std::string, WriterCounts>> QueuedWriterCounts();

}  // namespace korvu::log
