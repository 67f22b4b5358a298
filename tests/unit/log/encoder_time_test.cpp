#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "log/encoder.h"

namespace korvu::log {
namespace {

// The text of `ms` milliseconds since the epoch as localtime_r and strftime give it.
std::string Expected(int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int64_t millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char text[64];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  char tail[8];
  std::snprintf(tail, sizeof tail, ".%03d", static_cast<int>(millis));
  return std::string(text, n) + tail;
}

// The time text is kept per second: a run of times within a second, across seconds, back
// in time and before the epoch must each read as their own.
TEST(AppendTime, EachTimeReadsAsItsOwnWithinAndAcrossSeconds) {
  const int64_t cases[] = {1'700'000'000'000, 1'700'000'000'001, 1'700'000'000'999,
                           1'700'000'001'000, 1'700'000'001'042, 1'699'999'999'999,
                           1'700'000'000'500, int64_t{86'400'000} * 365, 0,
                           -1,                -999,              -1'001,
                           1'800'000'000'123, 1'800'000'000'123};
  for (const int64_t ms : cases) {
    SCOPED_TRACE(ms);
    std::string out = "x";
    AppendTime(out, std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
    EXPECT_EQ(out, "x" + Expected(ms));
  }
}

}  // namespace
}  // namespace korvu::log
