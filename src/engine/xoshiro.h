#pragma once

#include <cstdint>

namespace korvu::engine {

// The 128-bit product of Lemire's method (a GCC/Clang extension on 64-bit targets).
__extension__ typedef unsigned __int128 Uint128;

// xoshiro256** (Blackman and Vigna): a small, fast generator with 256 bits of state that
// passes BigCrush. Seeded from one 64-bit value through splitmix64, as its authors advise,
// so that nearby seeds (the clock read a nanosecond apart) give unrelated sequences.
class Xoshiro256 {
 public:
  explicit Xoshiro256(uint64_t seed) { Seed(seed); }

  void Seed(uint64_t seed) {
    for (uint64_t& word : s_) word = SplitMix64(seed);
  }

  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

  // Uniform in [0, n) for n >= 1, by Lemire's multiply-and-reject method: one
  // multiplication per draw, and a rejection only in the rare biased zone.
  uint64_t Below(uint64_t n) {
    Uint128 m = static_cast<Uint128>(Next()) * n;
    auto low = static_cast<uint64_t>(m);
    if (low < n) {
      const uint64_t threshold = (0 - n) % n;
      while (low < threshold) {
        m = static_cast<Uint128>(Next()) * n;
        low = static_cast<uint64_t>(m);
      }
    }
    return static_cast<uint64_t>(m >> 64);
  }

  // Uniform in [0, n) for a signed n; every call with n >= 1 consumes one value (n = 1
  // included, so that the sequence does not depend on the bounds asked). n below 1 is
  // outside the contract and yields 0 without a draw.
  int64_t Intn(int64_t n) {
    if (n < 1) return 0;
    return static_cast<int64_t>(Below(static_cast<uint64_t>(n)));
  }

  // Uniform in [0, 1): the top 53 bits scaled, so every value is a multiple of 2^-53.
  double Float64() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static uint64_t SplitMix64(uint64_t& x) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  uint64_t s_[4];
};

}  // namespace korvu::engine
