#include "util/float.h"

#include <cmath>

namespace korvu::util {

double ParseFloat64(double v) {
  // std::round rounds halves away from zero, which is the rule we want.
  return std::round(v * 1000000000.0) / 1000000000.0;
}

}  // namespace korvu::util
