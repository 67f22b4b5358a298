#pragma once

// What the tests compare the random streams with, computed here rather than by the code
// under test: a plain ChaCha20 block function written from RFC 8439 section 2.3, the word
// and bounded-draw rules written from their documentation, and a deterministic key source.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/chacha20_generator.h"
#include "engine/uniform.h"

namespace korvu::engine::testing {

inline uint32_t Rotl32(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

inline void QuarterRound(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b], x[d] = Rotl32(x[d] ^ x[a], 16);
  x[c] += x[d], x[b] = Rotl32(x[b] ^ x[c], 12);
  x[a] += x[b], x[d] = Rotl32(x[d] ^ x[a], 8);
  x[c] += x[d], x[b] = Rotl32(x[b] ^ x[c], 7);
}

inline uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// One 64-byte ChaCha20 block (RFC 8439 2.3): constants, key, counter, nonce; ten double
// rounds; the input added; serialised little-endian.
inline std::array<uint8_t, 64> ReferenceBlock(const StreamKey& key, uint32_t counter,
                                              const StreamNonce& nonce) {
  std::array<uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) in[4 + i] = Le32(&key[4 * i]);
  in[12] = counter;
  for (int i = 0; i < 3; ++i) in[13 + i] = Le32(&nonce[4 * i]);
  std::array<uint32_t, 16> x = in;
  for (int round = 0; round < 10; ++round) {
    QuarterRound(x, 0, 4, 8, 12);
    QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14);
    QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15);
    QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13);
    QuarterRound(x, 3, 4, 9, 14);
  }
  std::array<uint8_t, 64> out{};
  for (int i = 0; i < 16; ++i) {
    const uint32_t v = x[i] + in[i];
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  return out;
}

// Word `index` of the keystream of `key` (zero nonce, blocks from 0), read little-endian:
// what a generator keyed with `key` gives as its index-th 64 bits.
inline uint64_t ReferenceWord(const StreamKey& key, uint64_t index) {
  const std::array<uint8_t, 64> block =
      ReferenceBlock(key, static_cast<uint32_t>(index / 8), StreamNonce{});
  uint64_t w = 0;
  for (int b = 7; b >= 0; --b) w = w << 8 | block[(index % 8) * 8 + static_cast<size_t>(b)];
  return w;
}

// Key number n of KeySequence: its index in bytes 0 to 7, then bytes 8..31 counting.
inline StreamKey SequenceKey(uint64_t n) {
  StreamKey key{};
  for (size_t b = 0; b < 8; ++b) key[b] = static_cast<uint8_t>(n >> (8 * b));
  for (size_t b = 8; b < key.size(); ++b) key[b] = static_cast<uint8_t>(b * 7 + 1);
  return key;
}

// A deterministic key source handing out SequenceKey(0), SequenceKey(1), ... in call
// order, safe to call from several threads. `Taken` tells how many keys went out.
class KeySequence {
 public:
  KeySource Source() const {
    return [next = next_](StreamKey& key) { key = SequenceKey(next->fetch_add(1)); };
  }
  uint64_t Taken() const { return next_->load(); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> next_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// Reads reference words of one key in order, as a generator under that key would give them.
class ReferenceWords {
 public:
  explicit ReferenceWords(uint64_t key_number) : key_(SequenceKey(key_number)) {}
  explicit ReferenceWords(const StreamKey& key) : key_(key) {}
  uint64_t Next() { return ReferenceWord(key_, index_++); }

  // The bounded draw as documented: take 64 bits x; the high half of x * n is the value
  // unless the low half falls below 2^64 mod n, where x is drawn again.
  int64_t Intn(int64_t n) {
    const auto un = static_cast<uint64_t>(n);
    const uint64_t biased_zone = (0 - un) % un;
    for (;;) {
      const Uint128 m = static_cast<Uint128>(Next()) * un;
      if (static_cast<uint64_t>(m) >= biased_zone) return static_cast<int64_t>(m >> 64);
    }
  }
  // The top 53 bits over 2^53.
  double Float64() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

 private:
  StreamKey key_;
  uint64_t index_ = 0;
};

}  // namespace korvu::engine::testing
