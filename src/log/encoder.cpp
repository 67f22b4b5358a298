/*
 * Turns a log entry into the line that sinks write, appending time, level, caller and message to
 * the string it is given, with one separator between them. Text already in that string is left
 * alone, so a caller can gather several lines in it. The date part is cached per thread, so the
 * cache needs no lock.
 */
#include "log/encoder.h"

#include <charconv>
#include <cstring>
#include <ctime>

namespace korvu::log {
namespace {

// Keeps the last two digits, zero-padded: 7 gives 07.
void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void AppendInt(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters with its sign, so the conversion cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

std::string_view ColourCode(Level level) {
  switch (level) {
    case Level::kDebug: return "35";
    case Level::kInfo: return "34";
    case Level::kWarn: return "33";
    default: return "31";
  }
}

}  // namespace

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder: -1500 ms gives
  // -1 s and -500 ms, turned here into -2 s and 500 ms.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  // localtime_r is slow-ish because it consults the zone, and the same second is common:
  // the text up to the seconds is kept per thread and only the milliseconds are written.
  thread_local std::time_t cached_secs = -1;
  thread_local std::string cached_text;
  if (secs != cached_secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    cached_text.clear();
    AppendInt(cached_text, tm.tm_year + 1900);
    cached_text += '-';
    Append2(cached_text, tm.tm_mon + 1);
    cached_text += '-';
    Append2(cached_text, tm.tm_mday);
    cached_text += ' ';
    Append2(cached_text, tm.tm_hour);
    cached_text += ':';
    Append2(cached_text, tm.tm_min);
    cached_text += ':';
    Append2(cached_text, tm.tm_sec);
    cached_text += '.';
    cached_secs = secs;
  }
  // Holds no terminating zero, so it is appended with its size.
  const char millis_text[3] = {static_cast<char>('0' + millis / 100),
                               static_cast<char>('0' + millis / 10 % 10),
                               static_cast<char>('0' + millis % 10)};
  out += cached_text;
  out.append(millis_text, sizeof millis_text);
}

void AppendCaller(std::string& out, const Entry& e, int slice_index) {
  if (e.file == nullptr) {
    out += "undefined";
    return;
  }
  out += "gid: ";
  AppendInt(out, e.gid);
  out += ' ';
  std::string_view path = e.file;
  if (!path.empty() && path.front() == '/') {
    out.append(path);
  } else {
    out += '.';
    // The sign is tested before the cast, since a negative index would turn into a huge one. An
    // index equal to the length is valid and leaves an empty path.
    if (slice_index >= 0 && static_cast<size_t>(slice_index) <= path.size()) {
      out.append(path.substr(static_cast<size_t>(slice_index)));
    } else {
      out.append(path);
    }
  }
  out += ':';
  AppendInt(out, e.line);
}

void Encode(std::string& out, EncoderKind kind, const Entry& e, int slice_index) {
  const char sep = kind == EncoderKind::kDebug ? ' ' : '\t';
  AppendTime(out, e.time);
  out += sep;
  if (kind == EncoderKind::kDebug) {
    out += "\x1b[";
    out.append(ColourCode(e.level));
    out += 'm';
    out.append(LevelName(e.level));
    out += "\x1b[0m";
  } else {
    out.append(LevelName(e.level));
  }
  out += sep;
  AppendCaller(out, e, slice_index);
  out += sep;
  out.append(e.message);
  if (e.level >= Level::kError && !e.stack.empty()) {
    out += '\n';
    out.append(e.stack);
  }
  out += '\n';
}

}  // namespace korvu::log
