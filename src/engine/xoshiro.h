#pragma once

#include <array>
#include <cstdint>

#include "engine/uniform.h"

namespace korvu::engine {

// xoshiro256** (Blackman and Vigna): a small, fast generator with 256 bits of state that
// passes BigCrush. Seeded from one 64-bit value through splitmix64, as its authors advise,
// so that nearby seeds (1, 2, 3, ...) give unrelated sequences. It is the deterministic
// source that tests and the simulator inject; its outputs reveal its state, so the server's
// random streams never use it (chacha20_generator.h).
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

  // The generator at a given state, as the reference implementation starts (tests compare
  // it with the authors' published output). The state must not be all zero.
  static Xoshiro256 FromState(const std::array<uint64_t, 4>& state) {
    Xoshiro256 gen(0);
    for (size_t i = 0; i < 4; ++i) gen.s_[i] = state[i];
    return gen;
  }

  // splitmix64 (Vigna): the generator that expands a 64-bit seed into the state; `x` is
  // its state, advanced by one step.
  static uint64_t SplitMix64(uint64_t& x) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // Bounded draws and fractions as uniform.h defines them.
  uint64_t Below(uint64_t n) { return UniformBelow(*this, n); }
  int64_t Intn(int64_t n) { return UniformIntn(*this, n); }
  double Float64() { return UniformFloat64(*this); }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  uint64_t s_[4];
};

}  // namespace korvu::engine
