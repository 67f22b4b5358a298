#include "engine/chacha20_generator.h"

#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace korvu::engine {
namespace {

[[noreturn]] void Fatal(std::string_view text) {
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  std::abort();
}

// libsodium picks its vector code and opens the random source in sodium_init, which must
// run before any other call; once per process is enough.
void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) Fatal("random streams: libsodium cannot start\n");
  });
}

}  // namespace

int64_t SteadyClockNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void OsRandomKey(StreamKey& key) {
  InitSodium();
  // libsodium reads getrandom(2) and aborts the process when it cannot; it never returns
  // weak bytes.
  randombytes_buf(key.data(), key.size());
}

void ChaCha20Keystream(const StreamKey& key, const StreamNonce& nonce, uint32_t counter,
                       std::span<uint8_t> out) {
  static_assert(crypto_stream_chacha20_ietf_KEYBYTES == sizeof(StreamKey));
  static_assert(crypto_stream_chacha20_ietf_NONCEBYTES == sizeof(StreamNonce));
  InitSodium();
  // The keystream is the encryption of zeros.
  std::memset(out.data(), 0, out.size());
  crypto_stream_chacha20_ietf_xor_ic(out.data(), out.data(), out.size(), nonce.data(), counter,
                                     key.data());
}

ChaCha20Generator::ChaCha20Generator(KeySource keys, ClockNanos clock)
    : keys_(std::move(keys)), clock_(std::move(clock)) {
  InitSodium();
  Rekey();
}

ChaCha20Generator::~ChaCha20Generator() {
  sodium_memzero(key_.data(), key_.size());
  sodium_memzero(words_.data(), sizeof(words_));
}

void ChaCha20Generator::Rekey() {
  keys_(key_);
  keyed_at_ = clock_();
  block_ = 0;
  bytes_under_key_ = 0;
}

void ChaCha20Generator::Refill() {
  if (bytes_under_key_ >= kReseedBytes || clock_() - keyed_at_ >= kReseedNanos) Rekey();
  static constexpr StreamNonce kZeroNonce{};
  ChaCha20Keystream(key_, kZeroNonce, block_,
                    std::span(reinterpret_cast<uint8_t*>(words_.data()), kBufferBytes));
  block_ += kBufferBytes / 64;
  bytes_under_key_ += kBufferBytes;
  next_ = 0;
}

}  // namespace korvu::engine
