#pragma once

// Money as the game keeps it: whole billionths of a credit in a signed 64-bit integer, so
// that every sum and difference is exact. Doubles exist only at the edge (the protocol's
// fields, the result documents); they are turned into billionths here, once, and back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvu::util {

inline constexpr int64_t kNanosPerCredit = 1000000000;

// The largest stake of one spin or of one purchased feature: one million credits. The bet
// table's steps and the page stay far below it; a bought feature costs 100 times it, and a
// bet this size comes back from the double the engine is given to the billionth.
inline constexpr int64_t kMaxBetNanos = 1000000 * kNanosPerCredit;

// The largest credit of one pool (and so about half of what a player's total may reach):
// one thousand million credits. A step whose result would leave it is refused. Kept well
// inside int64 so that a pool plus any win computed in 128 bits is checked before it is kept.
inline constexpr int64_t kMaxCreditNanos = 1000000000 * kNanosPerCredit;

// The exact value of `v` to the nearest billionth, halves away from zero (the rounding the
// stored amounts have always had). Empty when `v` is not finite or its magnitude is beyond
// 9e9 credits, where billionths no longer fit comfortably in 64 bits. Exact: the double's
// binary value is multiplied out in 128-bit integers, never through a rounded product.
std::optional<int64_t> NanosOf(double v);

// The double nearest to `nanos` billionths (correctly rounded at every size).
double CreditsOf(int64_t nanos);

// The exact decimal text of an amount: "-12.5", "3", "14716666.666666667" (no exponent, no
// trailing zeros in the fraction). Appended to `out`.
void AppendNanos(std::string& out, int64_t nanos);
std::string NanosText(int64_t nanos);

// A JSON number read as an amount. A plain decimal (optionally with an exponent) whose value
// is a whole number of billionths is read exactly, at any size up to the range of NanosOf;
// any other number is read as a double and taken to its nearest billionth through NanosOf
// (records written before amounts were exact hold such numbers). Empty when `text` is not a
// JSON number or is out of range.
std::optional<int64_t> ParseNanos(std::string_view text);

// a + b, saturated at the int64 range: for lifetime totals (what a player has staked and
// won), which only ever count up and never decide a payment.
int64_t SaturatingAdd(int64_t a, int64_t b);

}  // namespace korvu::util
