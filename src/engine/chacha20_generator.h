#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "engine/uniform.h"

namespace korvu::engine {

// A 256-bit ChaCha20 key and a 96-bit nonce (RFC 8439).
using StreamKey = std::array<uint8_t, 32>;
using StreamNonce = std::array<uint8_t, 12>;

// Where a generator takes its keys. The server's is OsRandomKey; tests pass a
// deterministic sequence of keys so that their draws repeat. Streams rekey on request
// threads and sets are built on background tasks, so a source must take calls from several
// threads at once.
using KeySource = std::function<void(StreamKey&)>;

// A monotonic clock in nanoseconds, read to time the reseed interval; injectable so that
// tests can hold it still or move it on.
using ClockNanos = std::function<int64_t()>;
int64_t SteadyClockNanos();

// Fills `key` with 256 bits from the operating system's cryptographic random source
// (getrandom, through libsodium). Ends the process when the source cannot serve: a server
// that cannot key its generators must not play.
void OsRandomKey(StreamKey& key);

// Writes out.size() bytes of the ChaCha20 keystream (RFC 8439: 32-bit block counter,
// 96-bit nonce) of `key` and `nonce`, starting at block `counter`; out.size() must be a
// multiple of 64. libsodium computes it with the fastest code this processor runs.
void ChaCha20Keystream(const StreamKey& key, const StreamNonce& nonce, uint32_t counter,
                       std::span<uint8_t> out);

// The server's random generator: the ChaCha20 keystream of a key from `keys`, read as
// little-endian 64-bit words. Knowing any amount of its output does not reveal its key or
// the rest of its output.
//
// Keys and reseeding: the generator takes a fresh 256-bit key from `keys` when it is built,
// when it has given kReseedBytes of keystream under its key, and at the first refill of its
// buffer once kReseedNanos have passed on `clock` since it was keyed. Each key starts at
// block 0 with the zero nonce; a key is never used for more than kReseedBytes, so the
// 32-bit block counter never wraps.
//
// The keystream is made kBufferBytes at a time, so a draw is a load from the buffer and a
// refill (one libsodium call) comes every 64 words. Not safe for concurrent use: the
// random streams hold one behind a lock.
class ChaCha20Generator {
 public:
  static constexpr size_t kBufferBytes = 512;  // eight blocks: one pass of the vector code
  static constexpr uint64_t kReseedBytes = uint64_t{1} << 20;           // 1 MiB
  static constexpr int64_t kReseedNanos = int64_t{60} * 1'000'000'000;  // 60 s

  ChaCha20Generator(KeySource keys, ClockNanos clock);
  // Wipes the key and the unread keystream.
  ~ChaCha20Generator();
  ChaCha20Generator(const ChaCha20Generator&) = delete;
  ChaCha20Generator& operator=(const ChaCha20Generator&) = delete;

  // The next 64 bits of keystream.
  uint64_t Next() {
    if (next_ == kWords) Refill();
    return words_[next_++];
  }

  // Uniform in [0, n), exact (uniform.h).
  uint64_t Below(uint64_t n) { return UniformBelow(*this, n); }
  int64_t Intn(int64_t n) { return UniformIntn(*this, n); }
  // Uniform in [0, 1) from 53 bits.
  double Float64() { return UniformFloat64(*this); }

 private:
  static_assert(std::endian::native == std::endian::little,
                "words are read from the keystream bytes in place");
  static constexpr size_t kWords = kBufferBytes / sizeof(uint64_t);

  void Rekey();
  void Refill();

  KeySource keys_;
  ClockNanos clock_;
  StreamKey key_{};
  int64_t keyed_at_ = 0;          // clock reading when key_ was taken
  uint32_t block_ = 0;            // next keystream block under key_
  uint64_t bytes_under_key_ = 0;  // keystream made under key_
  size_t next_ = kWords;          // next unread word; kWords = empty
  alignas(64) std::array<uint64_t, kWords> words_{};
};

}  // namespace korvu::engine
