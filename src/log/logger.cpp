/*
 * Carries an entry from a level method to the sinks and holds the process-wide logger. Admit asks
 * the site throttle, WriteAdmitted stamps the entry with time, thread and, from error up, a stack,
 * and Emit encodes and writes it. Suppression summaries join at Emit, so they are not throttled
 * themselves. Log reads an atomic pointer that SetLog swaps.
 */
#include "log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "log/console.h"
#include "log/encoder.h"
#include "util/stacktrace.h"
#include "util/thread_id.h"

namespace korvu::log {

Logger::Logger(std::vector<Sink> sinks, int slice_index, int error_fd, uint32_t similar_per_second)
    : sinks_(std::move(sinks)),
      throttle_(similar_per_second > 0 ? std::make_unique<SiteThrottle>(similar_per_second) : nullptr),
      min_level_(Level::kFatal), slice_index_(slice_index), error_fd_(error_fd) {
  // Ends as the lowest minimum among the sinks: with warn and debug sinks it is debug, so Enabled
  // lets debug through and Emit skips the warn sink.
  for (const Sink& s : sinks_) {
    if (s.min_level < min_level_) min_level_ = s.min_level;
  }
}

bool Logger::Admit(Level level, const SourceLocation& loc) {
  if (throttle_ == nullptr) return true;
  const auto now = std::chrono::system_clock::now();
  const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const SiteThrottle::Verdict v = throttle_->Admit(level, loc.file_name(), loc.line(), second);
  // The summary goes out ahead of the entry that brought it up.
  if (v.suppressed > 0) EmitSuppressed(level, loc.file_name(), loc.line(), v.suppressed, now);
  return v.write;
}

void Logger::Write(Level level, std::string_view message, const SourceLocation& loc) {
  if (Admit(level, loc)) WriteAdmitted(level, message, loc);
}

void Logger::WriteAdmitted(Level level, std::string_view message, const SourceLocation& loc) {
  Entry e;
  e.time = std::chrono::system_clock::now();
  e.level = level;
  e.file = loc.file_name();
  e.line = loc.line();
  e.gid = util::ThreadId();
  e.message = message;
  std::string stack;
  if (level >= Level::kError) {
    stack = util::CurrentStack(2);  // leave out Write and the level method
    e.stack = stack;
  }
  Emit(e);
}

void Logger::EmitSuppressed(Level level, const char* file, uint32_t line, uint64_t count,
                            std::chrono::system_clock::time_point time) {
  // The longest text fits: 11 + 20 digits + 16 characters and the terminator make 48 bytes.
  char text[64];
  const int n = std::snprintf(text, sizeof(text), "suppressed %llu similar entries",
                              static_cast<unsigned long long>(count));
  Entry e;
  e.time = time;
  e.level = level;
  e.file = file;
  e.line = line;
  e.gid = util::ThreadId();
  e.message = std::string_view(text, static_cast<size_t>(std::max(0, n)));
  Emit(e);  // no stack: the entries it stands for were written with theirs
}

void Logger::Emit(const Entry& e) {
  const Level level = e.level;
  // One buffer per encoder kind, reused by the thread, encoded only when a sink needs it.
  thread_local std::string encoded[2];
  // Both arrays are indexed by the encoder's numeric value, so a further encoder kind needs a
  // further slot in each.
  bool done[2] = {false, false};
  for (Sink& s : sinks_) {
    if (level < s.min_level) continue;
    const int k = static_cast<int>(s.encoder);
    if (!done[k]) {
      encoded[k].clear();
      Encode(encoded[k], s.encoder, e, slice_index_);
      done[k] = true;
    }
    std::string err = s.writer->Write(encoded[k]);
    if (!err.empty()) {
      std::string line;
      AppendTime(line, std::chrono::system_clock::now());
      line += " write error: ";
      line += err;
      line += '\n';
      // Goes straight to the descriptor, since logging it would lead back to the failing sink.
      ssize_t ignored = ::write(error_fd_, line.data(), line.size());
      (void)ignored;
    }
  }
}

std::string Logger::Flush(std::chrono::milliseconds timeout) {
  // Summaries must be drained before the sinks are flushed, or they would miss this flush.
  if (throttle_ != nullptr) {
    const auto now = std::chrono::system_clock::now();
    throttle_->Drain([&](Level level, const char* file, uint32_t line, uint64_t count) {
      EmitSuppressed(level, file, line, count, now);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string undelivered;
  for (Sink& s : sinks_) {
    // The sinks share one deadline: if the first uses 1500 ms of 2000, the next gets about 500.
    // Once it has passed, the rest get 0, not a negative wait.
    const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   deadline - std::chrono::steady_clock::now()));
    const std::string missing = s.writer->Flush(left);
    if (missing.empty()) continue;
    if (!undelivered.empty()) undelivered += "; ";
    undelivered += missing;
  }
  return undelivered;
}

namespace {

std::unique_ptr<Logger> MakeFallback() {
  std::vector<Sink> sinks;
  sinks.push_back(Sink{Level::kDebug, EncoderKind::kPlain,
                       std::make_unique<FdWriter>(STDERR_FILENO, false)});
  return std::make_unique<Logger>(std::move(sinks), 0);
}

std::atomic<Logger*> g_logger{nullptr};

Logger& Fallback() {
  // Never deleted, so entries logged while the process exits still find a logger.
  static Logger* fallback = MakeFallback().release();
  return *fallback;
}

}  // namespace

Logger& Log() {
  Logger* l = g_logger.load(std::memory_order_acquire);
  return l != nullptr ? *l : Fallback();
}

std::unique_ptr<Logger> SetLog(std::unique_ptr<Logger> logger) {
  // The release half publishes the finished logger to the acquire load in Log. The caller now owns
  // the old one and must keep it while any thread may still hold a reference from Log.
  Logger* old = g_logger.exchange(logger.release(), std::memory_order_acq_rel);
  return std::unique_ptr<Logger>(old);
}

}  // namespace korvu::log
