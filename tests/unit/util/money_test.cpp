#include "util/money.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace korvu::util {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Doubles at the edge into billionths: the exact binary value to its nearest billionth.
TEST(Money, NanosOfTakesTheDoubleToItsNearestBillionth) {
  const struct {
    const char* name;
    double in;
    std::optional<int64_t> want;
  } cases[] = {
      {"zero", 0.0, 0},
      {"negative zero", -0.0, 0},
      {"the starting credit", 100000, 100000000000000},
      {"a tenth (a hair above in binary)", 0.1, 100000000},
      {"0.1 + 0.2 (a hair above 0.3)", 0.1 + 0.2, 300000000},
      {"a third to nine decimals", 3333333.333333333, 3333333333333333},
      // The double nearest to 14716666.666666667 lies nearer to ...668: no double holds it.
      {"the credit of the attack, as a double", 14716666.666666667, 14716666666666668},
      {"more than nine decimals, down", 1.0000000004, 1000000000},
      {"more than nine decimals, up", 1.0000000006, 1000000001},
      {"a billionth", 1e-9, 1},
      {"below half a billionth", 4e-10, 0},
      {"negative", -3.25, -3250000000},
      {"negative, more decimals", -2.0000000006, -2000000001},
      {"the largest bet", 1e6, kMaxBetNanos},
      {"the largest credit", 1e9, kMaxCreditNanos},
      {"9e9 credits, the edge of the range", 9e9, 9000000000000000000},
      {"above the range", 9.1e9, std::nullopt},
      {"a bet of 1e12", 1e12, std::nullopt},
      {"-1e12", -1e12, std::nullopt},
      {"NaN", kNaN, std::nullopt},
      {"infinity", kInf, std::nullopt},
      {"minus infinity", -kInf, std::nullopt},
      {"the smallest subnormal", std::numeric_limits<double>::denorm_min(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NanosOf(c.in), c.want);
  }
}

// Halves go away from zero, judged on the exact binary value, never on a rounded product:
// 2^-30 credits is 0.93 billionths, 2^-31 is 0.47.
TEST(Money, NanosOfJudgesTheExactBinaryValue) {
  EXPECT_EQ(NanosOf(std::ldexp(1.0, -30)), 1);
  EXPECT_EQ(NanosOf(-std::ldexp(1.0, -30)), -1);
  EXPECT_EQ(NanosOf(std::ldexp(1.0, -31)), 0);
  EXPECT_EQ(NanosOf(1.0 + std::ldexp(1.0, -31)), 1000000000);
  // 2.5 billionths exactly is no double; its nearest lies below the half, 2.5e-9 rounds to 2
  // or 3 by that double's true value, which the long arithmetic below judges independently.
  const double v = 2.5e-9;
  const long double exact = static_cast<long double>(v) * 1e9L;
  EXPECT_EQ(NanosOf(v), exact >= 2.5L ? 3 : 2);
}

// Billionths back into doubles: the nearest double, also where a double no longer holds
// every billionth; and every amount up to 2^23 credits comes back to the same billionth.
TEST(Money, CreditsOfIsTheNearestDoubleAndRoundTrips) {
  const int64_t cases[] = {0, 1, -1, 100000000, 3333333333333333, 14716666666666667,
                           kMaxBetNanos, kMaxCreditNanos, kMaxCreditNanos - 1,
                           std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
  for (const int64_t n : cases) {
    SCOPED_TRACE(n);
    const double d = CreditsOf(n);
    double want = 0;
    ASSERT_EQ(std::sscanf(NanosText(n).c_str(), "%lf", &want), 1);
    EXPECT_EQ(d, want) << "the correctly rounded double of the decimal";
  }
  for (const int64_t n : {int64_t{1}, int64_t{999999999}, int64_t{3333333333333333}, int64_t{8388607999999999}}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(NanosOf(CreditsOf(n)), n);
  }
  // Beyond 2^53 billionths a double cannot hold every billionth: the next one up reads back
  // as a neighbour, which is why nothing is kept as a double.
  EXPECT_NE(NanosOf(CreditsOf(14716666666666667)), 14716666666666667);
}

TEST(Money, TextIsExactAndReadsBack) {
  const struct {
    int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "0"},
      {2000000000, "2"},
      {-12500000000, "-12.5"},
      {1, "0.000000001"},
      {-1, "-0.000000001"},
      {14716666666666667, "14716666.666666667"},
      {std::numeric_limits<int64_t>::min(), "-9223372036.854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NanosText(c.nanos), c.text);
    if (c.nanos != std::numeric_limits<int64_t>::min()) {
      EXPECT_EQ(ParseNanos(c.text), c.nanos);
    }
  }
}

// What a record may hold: exact decimals, exponent forms of earlier records, and numbers
// with more decimals (taken to the nearest billionth as a double); never what is no number.
TEST(Money, ParseNanosReadsJsonNumbers) {
  const struct {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"3333333.333333333", 3333333333333333},
      {"14716666.666666667", 14716666666666667},
      {"1.5e+06", 1500000000000000},
      {"5e-05", 50000},
      {"1E2", 100000000000},
      {"0.1", 100000000},
      {"-0.1", -100000000},
      {"100000.0000000000000", 100000000000000},
      {"0.30000000000000004", 300000000},
      {"1.0000000006", 1000000001},
      {"9000000000", 9000000000000000000},
      {"9000000000.000000001", std::nullopt},
      {"1e12", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {"01", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"1e", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseNanos(c.text), c.want);
  }
}

TEST(Money, SaturatingAddStopsAtTheRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(SaturatingAdd(1, 2), 3);
  EXPECT_EQ(SaturatingAdd(kMax - 1, 5), kMax);
  EXPECT_EQ(SaturatingAdd(-kMax, -5), std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace korvu::util
