#include "log/async_writer.h"

#include <unistd.h>

#include <algorithm>
#include <map>

#include "log/console.h"
#include "log/encoder.h"

namespace korvu::log {
namespace {

// A byte-stream batch is cut at an entry boundary past this size, so that a file sink
// still rotates near its limit.
constexpr size_t kBatchBytes = 64 * 1024;
// Entries handed at once to a destination that confirms each one (Kafka): sent together,
// then confirmed together.
constexpr size_t kEntriesPerCall = 1024;
// The standard streams may hold this much before entries are dropped.
constexpr size_t kChannelBytes = 8 << 20;

// Never destroyed: writers may come and go while the process exits (a channel made by the
// exit-time flush, say), after static objects are gone.
std::mutex& RegistryMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<const AsyncWriter*>& Registry() {
  static auto* writers = new std::vector<const AsyncWriter*>;
  return *writers;
}

}  // namespace

AsyncWriter::AsyncWriter(std::string name, std::unique_ptr<Writer> target, bool byte_stream,
                         size_t max_bytes, Reporter report, std::chrono::milliseconds linger)
    : name_(std::move(name)),
      target_(std::move(target)),
      byte_stream_(byte_stream),
      max_bytes_(max_bytes),
      report_(std::move(report)),
      linger_(linger) {
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().push_back(this);
  }
  thread_ = std::thread([this] { Run(); });
}

AsyncWriter::~AsyncWriter() {
  Flush(std::chrono::seconds(1));
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto& r = Registry();
  r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

std::string AsyncWriter::Write(std::string_view entry) {
  std::string report;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // What waits counts whether it is queued or already in the thread's hands. Once full,
    // entries are taken again only when half the room is free, so that a destination that
    // barely keeps up makes one episode rather than many.
    const size_t waiting = queue_.size() + in_hand_;
    const size_t limit = dropped_in_episode_ > 0 ? max_bytes_ / 2 : max_bytes_;
    if (waiting + entry.size() > limit) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      if (dropped_in_episode_++ == 0) {
        report = "log: " + name_ + " is not keeping up; entries are dropped until it does";
      }
    } else {
      if (dropped_in_episode_ > 0) {
        report = "log: " + name_ + " is keeping up again; " + std::to_string(dropped_in_episode_) +
                 " entries were dropped";
        dropped_in_episode_ = 0;
      }
      queue_.append(entry);
      ends_.push_back(static_cast<uint32_t>(queue_.size()));
      if (waiting_ == Waiting::kAnEntry ||
          (waiting_ == Waiting::kABatch && queue_.size() >= kBatchBytes)) {
        waiting_ = Waiting::kNothing;  // one wake is enough
        wake = true;
      }
    }
  }
  if (wake) wake_.notify_one();
  if (!report.empty()) Report(report);
  return {};
}

std::string AsyncWriter::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  ++flushing_;
  wake_.notify_one();  // cut a lingering wait short
  const bool done = drained_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
  --flushing_;
  const size_t left = ends_.size() + (busy_ ? in_hand_entries_ : 0);
  lock.unlock();
  std::string missing = target_->Flush(done ? timeout : std::chrono::milliseconds(0));
  if (done && missing.empty()) return {};
  std::string out = name_ + ": ";
  if (!done) out += "about " + std::to_string(left) + " entries still queued";
  if (!missing.empty()) out += (done ? "" : ", ") + missing;
  return out;
}

WriterCounts AsyncWriter::Counts() const {
  return WriterCounts{written_.load(), failed_.load(), dropped_.load()};
}

void AsyncWriter::Run() {
  std::string batch;
  std::vector<uint32_t> ends;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      busy_ = false;
      if (queue_.empty()) drained_.notify_all();
      waiting_ = Waiting::kAnEntry;
      wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (!stopping_ && flushing_ == 0 && queue_.size() < kBatchBytes) {
        waiting_ = Waiting::kABatch;
        wake_.wait_for(lock, linger_, [this] {
          return stopping_ || flushing_ > 0 || queue_.size() >= kBatchBytes;
        });
      }
      waiting_ = Waiting::kNothing;
      if (queue_.empty()) return;  // stopping, and nothing left
      batch.swap(queue_);
      ends.swap(ends_);
      queue_.clear();
      ends_.clear();
      busy_ = true;
      in_hand_ = batch.size();
      in_hand_entries_ = ends.size();
    }
    Deliver(batch, ends);
  }
}

void AsyncWriter::Deliver(std::string_view batch, const std::vector<uint32_t>& ends) {
  size_t begin = 0;
  size_t i = 0;
  while (i < ends.size()) {
    // A byte stream takes as many whole entries as fit a batch in one write; any other
    // destination takes up to kEntriesPerCall entries, each written and confirmed on its own.
    size_t j = i + 1;
    if (byte_stream_) {
      while (j < ends.size() && ends[j] - begin <= kBatchBytes) ++j;
      const std::string err = target_->Write(batch.substr(begin, ends[j - 1] - begin));
      Count(j - i, err);
    } else {
      j = std::min(ends.size(), i + kEntriesPerCall);
      entries_.clear();
      for (size_t k = i, from = begin; k < j; from = ends[k], ++k) {
        entries_.push_back(batch.substr(from, ends[k] - from));
      }
      target_->WriteEach(entries_, errors_);
      for (const std::string& err : errors_) Count(1, err);
    }
    begin = ends[j - 1];
    i = j;
    std::lock_guard<std::mutex> lock(mu_);
    in_hand_ = batch.size() - begin;
    in_hand_entries_ = ends.size() - i;
  }
}

void AsyncWriter::Count(uint64_t n, const std::string& err) {
  if (err.empty()) {
    written_.fetch_add(n, std::memory_order_relaxed);
    if (failed_in_episode_ > 0) {
      Report("log: " + name_ + " writes again after " + std::to_string(failed_in_episode_) +
             " failed entries");
      failed_in_episode_ = 0;
    }
  } else {
    failed_.fetch_add(n, std::memory_order_relaxed);
    if (failed_in_episode_ == 0) Report("write error: " + err);
    failed_in_episode_ += n;
  }
}

void AsyncWriter::Report(const std::string& line) {
  if (report_) report_(line);
}

// Both channels write through the plain descriptor writer. Standard error reports about
// standard output; nothing reports about standard error (where would it go?), but its
// drops are still counted.
AsyncWriter& StderrChannel() {
  static AsyncWriter* channel = new AsyncWriter(
      "stderr", std::make_unique<FdWriter>(STDERR_FILENO, false), true, kChannelBytes, nullptr);
  return *channel;
}

AsyncWriter& StdoutChannel() {
  static AsyncWriter* channel =
      new AsyncWriter("stdout", std::make_unique<FdWriter>(STDOUT_FILENO, false), true, kChannelBytes,
                      ReportOnStderr);
  return *channel;
}

void ReportOnStderr(std::string_view line) {
  std::string text;
  AppendTime(text, std::chrono::system_clock::now());
  text += ' ';
  text.append(line);
  text += '\n';
  StderrChannel().Write(text);
}

std::vector<std::pair<std::string, WriterCounts>> QueuedWriterCounts() {
  std::map<std::string, WriterCounts> sums;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  for (const AsyncWriter* w : Registry()) {
    const WriterCounts c = w->Counts();
    WriterCounts& s = sums[w->name()];
    s.written += c.written;
    s.failed += c.failed;
    s.dropped += c.dropped;
  }
  return {sums.begin(), sums.end()};
}

}  // namespace korvu::log
