#pragma once

namespace korvu::util {

// Rounds v to nine decimal places, halves away from zero: round(v * 1e9) / 1e9.
// Every stored amount goes through this so that repeated additions do not drift
// (0.1 added ten times to 0 gives exactly 1). Non-finite values pass through unchanged.
double RoundToBillionth(double v);

// A win as it is paid: v down to the billionth below it (toward the house), so that no
// bet, however small, returns more than the game does. Products of floating-point
// arithmetic carry a few ulps of error: v within 4 epsilon (relative) of a whole billionth
// is that billionth, so a win of 0.3 computed as 0.29999999999999998 stays 0.3. On the
// billionths grid the result equals RoundToBillionth(v). Non-finite values pass through.
double FloorToBillionth(double v);

}  // namespace korvu::util
