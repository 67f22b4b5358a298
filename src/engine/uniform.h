#pragma once

#include <cstdint>

namespace korvu::engine {

// The 128-bit product of Lemire's method (a GCC/Clang extension on 64-bit targets).
__extension__ typedef unsigned __int128 Uint128;

// Uniform draws from any source of 64 random bits (`uint64_t Next()`), shared by the
// server's strong generator and the deterministic one of tests and the simulator, so that
// both scale their bits the same exact way.

// Uniform in [0, n) for n >= 1, by Lemire's multiply-and-reject method: one multiplication
// per draw, and a rejection only in the rare biased zone, so every value has exactly the
// same probability.
template <typename Bits>
uint64_t UniformBelow(Bits& bits, uint64_t n) {
  Uint128 m = static_cast<Uint128>(bits.Next()) * n;
  auto low = static_cast<uint64_t>(m);
  if (low < n) {
    const uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<Uint128>(bits.Next()) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

// Uniform in [0, n) for a signed n; every call with n >= 1 consumes at least one value
// (n = 1 included, so that a sequence does not depend on the bounds asked). n below 1 is
// outside the contract and yields 0 without a draw.
template <typename Bits>
int64_t UniformIntn(Bits& bits, int64_t n) {
  if (n < 1) return 0;
  return static_cast<int64_t>(UniformBelow(bits, static_cast<uint64_t>(n)));
}

// Uniform in [0, 1): the top 53 bits scaled, so every value is a multiple of 2^-53.
template <typename Bits>
double UniformFloat64(Bits& bits) {
  return static_cast<double>(bits.Next() >> 11) * 0x1.0p-53;
}

}  // namespace korvu::engine
