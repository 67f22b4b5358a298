#include "util/money.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace korvu::util {
namespace {

__extension__ typedef unsigned __int128 U128;
__extension__ typedef __int128 I128;

// The range NanosOf accepts: 9e9 credits, below int64's 9.22e18 billionths.
constexpr double kMaxCredits = 9e9;
constexpr I128 kMaxNanos = static_cast<I128>(9000000000) * kNanosPerCredit;

// The parts of a JSON number: sign, up to 36 significant digits, the decimal exponent that
// applies to them. Empty when the text is not a JSON number; `exact` is false when it has
// more digits than that.
struct Decimal {
  bool negative = false;
  U128 digits = 0;
  int64_t exponent = 0;
  bool exact = true;
};

bool Digit(char c) { return c >= '0' && c <= '9'; }

std::optional<Decimal> ReadDecimal(std::string_view t) {
  Decimal d;
  size_t i = 0;
  if (i < t.size() && t[i] == '-') d.negative = true, ++i;
  if (i >= t.size() || !Digit(t[i])) return std::nullopt;
  if (t[i] == '0' && i + 1 < t.size() && Digit(t[i + 1])) return std::nullopt;  // no leading zeros
  int significant = 0;
  auto take = [&](char c) {
    if (d.digits == 0 && c == '0') return;
    if (++significant > 36) {
      d.exact = false;
      return;
    }
    d.digits = d.digits * 10 + static_cast<unsigned>(c - '0');
  };
  int64_t dropped = 0;  // integer digits not kept (beyond 36), each a power of ten
  for (; i < t.size() && Digit(t[i]); ++i) {
    take(t[i]);
    if (!d.exact) ++dropped;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (i >= t.size() || !Digit(t[i])) return std::nullopt;
    for (; i < t.size() && Digit(t[i]); ++i) {
      take(t[i]);
      if (d.exact) --d.exponent;
    }
  }
  d.exponent += dropped;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) minus = t[i++] == '-';
    if (i >= t.size() || !Digit(t[i])) return std::nullopt;
    int64_t e = 0;
    for (; i < t.size() && Digit(t[i]); ++i) e = std::min<int64_t>(e * 10 + (t[i] - '0'), 100000);
    d.exponent += minus ? -e : e;
  }
  if (i != t.size()) return std::nullopt;
  return d;
}

// The decimal's value in billionths when it is a whole number of them: `whole` says whether
// it is, and the result is empty when it is not or lies beyond the range.
std::optional<int64_t> ExactNanos(const Decimal& d, bool& whole) {
  whole = d.exact;
  if (!d.exact) return std::nullopt;
  if (d.digits == 0) return 0;
  const int64_t scale = d.exponent + 9;
  U128 v = d.digits;
  for (int64_t k = 0; k < -scale; ++k) {
    if (v % 10 != 0) {
      whole = false;
      return std::nullopt;
    }
    v /= 10;
  }
  for (int64_t k = 0; k < scale; ++k) {
    if (v > static_cast<U128>(kMaxNanos)) return std::nullopt;
    v *= 10;
  }
  if (v > static_cast<U128>(kMaxNanos)) return std::nullopt;
  const I128 s = static_cast<I128>(v);
  return static_cast<int64_t>(d.negative ? -s : s);
}

}  // namespace

std::optional<int64_t> NanosOf(double v) {
  if (!std::isfinite(v) || std::fabs(v) > kMaxCredits) return std::nullopt;
  if (v == 0) return 0;
  // |v| = m * 2^-k exactly, m below 2^53; |v| < 2^34 makes k at least 19.
  int e = 0;
  const double f = std::frexp(std::fabs(v), &e);
  const auto m = static_cast<uint64_t>(std::ldexp(f, 53));
  const int k = 53 - e;
  const U128 scaled = static_cast<U128>(m) * static_cast<U128>(kNanosPerCredit);  // below 2^83
  U128 q = 0;
  if (k < 127) {
    q = scaled >> k;
    const U128 rest = scaled - (q << k);
    if (rest >= (static_cast<U128>(1) << (k - 1))) ++q;  // halves away from zero
  }
  const auto n = static_cast<int64_t>(q);
  return v < 0 ? -n : n;
}

double CreditsOf(int64_t nanos) {
  // Both operands exact, one correctly rounded division.
  constexpr int64_t kExact = int64_t{1} << 53;
  if (nanos >= -kExact && nanos <= kExact) return static_cast<double>(nanos) / 1e9;
  // Beyond 2^53 the integer itself would round first: read the exact decimal instead.
  std::string text;
  AppendNanos(text, nanos);
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

void AppendNanos(std::string& out, int64_t nanos) {
  const bool negative = nanos < 0;
  const uint64_t mag = negative ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  if (negative) out += '-';
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, mag / kNanosPerCredit);
  (void)ec;
  out.append(buf, end);
  uint64_t frac = mag % kNanosPerCredit;
  if (frac == 0) return;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int len = 9;
  while (digits[len - 1] == '0') --len;
  out += '.';
  out.append(digits, static_cast<size_t>(len));
}

std::string NanosText(int64_t nanos) {
  std::string out;
  AppendNanos(out, nanos);
  return out;
}

std::optional<int64_t> ParseNanos(std::string_view text) {
  const std::optional<Decimal> d = ReadDecimal(text);
  if (!d) return std::nullopt;
  bool whole = false;
  const std::optional<int64_t> exact = ExactNanos(*d, whole);
  if (whole) return exact;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return NanosOf(v);
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace korvu::util
