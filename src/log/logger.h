#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/format.h"
#include "log/level.h"
#include "log/sink.h"
#include "log/throttle.h"

namespace korvu::log {

struct Entry;

// The file and line of a call, taken where the call is written (as a default argument).
// Not std::source_location: libstdc++ builds that on __builtin_source_location, which
// clang before 15 lacks, and the fuzz build uses clang; these two builtins exist in every
// supported compiler.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE()) noexcept {
    return SourceLocation{file, static_cast<uint_least32_t>(line)};
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr uint_least32_t line() const noexcept { return line_; }

  const char* file_ = "";
  uint_least32_t line_ = 0;
};

// The first argument of every level method: the message text (a format or the first
// joined value) together with the source position of the call, which the caller
// annotation prints.
struct Msg {
  std::string_view text;
  SourceLocation loc;
  Msg(const char* s, SourceLocation l = SourceLocation::current())
      : text(s), loc(l) {}
  Msg(std::string_view s, SourceLocation l = SourceLocation::current())
      : text(s), loc(l) {}
  Msg(const std::string& s, SourceLocation l = SourceLocation::current())
      : text(s), loc(l) {}
};

// A levelled logger over several sinks. Safe for concurrent use. Every entry goes to each
// sink whose minimum level it reaches; a sink that fails to write is reported on the
// error stream as "<time> write error: <text>" and the other sinks still get the entry.
// Logging never throws.
//
// Entries at error level and above carry the call stack; they are for the server's own
// faults. A client's mistake is logged at warn level, without one, and every value that
// came from a client is passed wrapped in Client, which the formatting escapes and cuts.
class Logger {
 public:
  // `slice_index` is where caller paths that are not absolute are cut (see
  // AppendCaller). `error_fd` receives the write-error lines. With `similar_per_second`
  // above 0, a logging site writes at most that many entries a second and the rest are
  // summarised (SiteThrottle); 0 writes every entry.
  Logger(std::vector<Sink> sinks, int slice_index, int error_fd = 2, uint32_t similar_per_second = 0);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Formatted text: with no arguments the format is used verbatim (its % sequences are
  // not interpreted); otherwise printf-style.
  template <typename... A>
  void Debugf(Msg format, const A&... args) {
    Formatted(Level::kDebug, format, args...);
  }
  template <typename... A>
  void Infof(Msg format, const A&... args) {
    Formatted(Level::kInfo, format, args...);
  }
  template <typename... A>
  void Warnf(Msg format, const A&... args) {
    Formatted(Level::kWarn, format, args...);
  }
  template <typename... A>
  void Errorf(Msg format, const A&... args) {
    Formatted(Level::kError, format, args...);
  }

  // Joined text: the first value is a string; a blank separates only two neighbouring
  // values that are both not strings.
  template <typename... A>
  void Warn(Msg first, const A&... rest) {
    Joined(Level::kWarn, first, rest...);
  }
  template <typename... A>
  void Error(Msg first, const A&... rest) {
    Joined(Level::kError, first, rest...);
  }

  // Whether any sink takes entries of this level.
  bool Enabled(Level level) const { return level >= min_level_; }

  // Writes one entry with a ready message (unless its site is over its budget).
  void Write(Level level, std::string_view message, const SourceLocation& loc);

  int slice_index() const { return slice_index_; }

  // Writes the summaries of entries left out so far, then flushes every sink, all within
  // `timeout`; returns what could not be delivered, sink by
  // sink (empty when everything was).
  std::string Flush(std::chrono::milliseconds timeout);

 private:
  template <typename... A>
  void Formatted(Level level, const Msg& format, const A&... args) {
    if (!Enabled(level) || !Admit(level, format.loc)) return;
    if constexpr (sizeof...(A) == 0) {
      WriteAdmitted(level, format.text, format.loc);
    } else {
      const std::array<Arg, sizeof...(A)> list{MakeArg(args)...};
      std::string text;
      Sprintf(text, format.text, list);
      WriteAdmitted(level, text, format.loc);
    }
  }

  template <typename... A>
  void Joined(Level level, const Msg& first, const A&... rest) {
    if (!Enabled(level) || !Admit(level, first.loc)) return;
    if constexpr (sizeof...(A) == 0) {
      WriteAdmitted(level, first.text, first.loc);
    } else {
      const std::array<Arg, sizeof...(A) + 1> list{MakeArg(first.text), MakeArg(rest)...};
      std::string text;
      Sprint(text, list);
      WriteAdmitted(level, text, first.loc);
    }
  }

  // Whether the site may write this entry now; writes the summary of what it left out
  // before, if anything. Before formatting, so that an entry left out costs no formatting.
  bool Admit(Level level, const SourceLocation& loc);
  void WriteAdmitted(Level level, std::string_view message, const SourceLocation& loc);
  // Encodes the entry once per encoder kind and hands it to every sink that takes it.
  void Emit(const Entry& e);
  // The line that stands for `count` entries of one site that were left out.
  void EmitSuppressed(Level level, const char* file, uint32_t line, uint64_t count,
                      std::chrono::system_clock::time_point time);

  std::vector<Sink> sinks_;
  std::unique_ptr<SiteThrottle> throttle_;  // null: every entry is written
  Level min_level_;
  int slice_index_;
  int error_fd_;
};

// The process-wide logger. Until one is installed, a fallback writes plain entries of
// every level to standard error, so that start-up failures are still seen.
Logger& Log();

// Installs `logger` as the process-wide logger and returns the previous one (null for the
// fallback). Start-up installs once; tests install their own and restore afterwards.
std::unique_ptr<Logger> SetLog(std::unique_ptr<Logger> logger);

}  // namespace korvu::log
