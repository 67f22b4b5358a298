#pragma once

// Amount cells in the credits a test's tables write: the small decimals of these tests are
// within a quarter billionth of their product with 1e9.
#include <cmath>
#include <cstdint>

#include "player/dbo.h"

namespace korvu::testing {

inline int64_t NanosOfCredits(double credits) { return std::llround(credits * 1e9); }
inline double Credits(const player::DboAmount& cell) { return static_cast<double>(cell.Nanos()) / 1e9; }
inline void SetCredits(player::DboAmount& cell, double credits) { cell.SetNanos(NanosOfCredits(credits)); }

}  // namespace korvu::testing
