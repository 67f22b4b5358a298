/*
 * Turns numbers into base-32 text and builds order ids by appending milliseconds to a user id. The
 * shorter GenOrderID forms end in the one that fills the caller's string.
 */
#include "util/base32.h"

#include <chrono>

namespace korvu::util {

void AppendBase32(std::string& out, uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  char buf[16];  // 64 bits need at most 13 base-32 digits.
  int i = sizeof(buf);
  do {
    // Digits come out lowest first, so the buffer fills from its end: 40 gives 8, then 1, and
    // reads "18".
    buf[--i] = kDigits[n & 31];
    n >>= 5;
  } while (n != 0);
  out.append(buf + i, sizeof(buf) - i);
}

std::string FormatBase32(uint64_t n) {
  std::string s;
  AppendBase32(s, n);
  return s;
}

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t NowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string GenOrderID(std::string_view uid) { return GenOrderID(uid, NowMillis()); }

std::string GenOrderID(std::string_view uid, int64_t millis) {
  std::string id;
  id.reserve(uid.size() + 13);
  GenOrderID(uid, millis, id);
  return id;
}

void GenOrderID(std::string_view uid, int64_t millis, std::string& out) {
  out.assign(uid);
  AppendBase32(out, static_cast<uint64_t>(millis));
}

}  // namespace korvu::util
