#pragma once

namespace korvu::util {

// Rounds v to nine decimal places, halves away from zero: round(v * 1e9) / 1e9.
// Every stored amount goes through this so that repeated additions do not drift
// (0.1 added ten times to 0 gives exactly 1). Non-finite values pass through unchanged.
double ParseFloat64(double v);

}  // namespace korvu::util
