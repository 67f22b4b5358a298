#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/level.h"
#include "log/sink.h"

namespace korvu::log {

// One log entry before encoding.
struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  const char* file = nullptr;  // source file of the logging call; null when unknown
  uint32_t line = 0;
  int64_t gid = 0;             // id of the thread that logged
  std::string_view message;
  std::string_view stack;      // call stack; written for error and above when not empty
};

// Appends "2006-01-02 15:04:05.000" in local time.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);

// Appends the caller annotation: "undefined" without a file; "gid: <id> <path>:<line>" for
// an absolute path; otherwise "gid: <id> .<path from slice_index>:<line>" (the whole
// path when slice_index lies beyond it).
void AppendCaller(std::string& out, const Entry& e, int slice_index);

// Appends the complete line of the entry, ending with a line feed. The stack trace follows
// on the next lines for error and higher levels.
void Encode(std::string& out, EncoderKind kind, const Entry& e, int slice_index);

}  // namespace korvu::log
