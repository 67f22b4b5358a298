#include "util/float.h"

#include <cfloat>
#include <cmath>

namespace korvu::util {

double RoundToBillionth(double v) {
  // std::round rounds halves away from zero, which is the rule we want.
  return std::round(v * 1000000000.0) / 1000000000.0;
}

double FloorToBillionth(double v) {
  const double x = v * 1000000000.0;
  const double nearest = std::round(x);
  // A win is (pay-table value / base bet) * bet, then * 1e9: three roundings of half an
  // ulp each, and the bet itself is a decimal held to half an ulp, so x lies within 2
  // epsilon (relative) of the exact value. Twice that covers it with room; it is below
  // 1/1000 of a billionth for wins under 550 credits and 0.1 billionth at 100,000.
  if (std::fabs(x - nearest) <= std::fabs(x) * (4 * DBL_EPSILON)) return nearest / 1000000000.0;
  return std::floor(x) / 1000000000.0;
}

}  // namespace korvu::util
