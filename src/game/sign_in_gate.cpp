/*
 * Decides whether a sign-in may go ahead by reducing the client address to a key, hashing the key
 * to a shard and charging one token to its bucket there. Buckets have no refill timer: the level
 * is worked out from the time passed whenever one is read. Sweeps also run inside admission calls,
 * under the lock of the one shard being used.
 */
#include "game/sign_in_gate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace korvu::game {
namespace {

constexpr int64_t kSecondNs = 1000000000;
// Buckets are looked over for full ones at least this often, whether or not a shard is full.
constexpr int64_t kForgetEveryNs = 60 * kSecondNs;
// ... and no more often than this when a shard is full.
constexpr int64_t kForgetAtMostEveryNs = kSecondNs;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The cap is split per shard and rounded up, so 100 addresses over 16 shards give 7 each, 112 in
// all.
SignInGate::SignInGate(Options options, Clock clock)
    : options_(options),
      per_shard_(std::max<size_t>(1, (options.max_addresses + kShards - 1) / kShards)),
      clock_(clock ? std::move(clock) : Clock(SteadyNanos)) {
  const int64_t now = clock_();
  for (Shard& s : shards_) s.forgot_at_ns = now;
}

std::string SignInGate::KeyOf(std::string_view address) {
  char text[64] = {};
  // A shorter text leaves at least one zero byte in the buffer, which inet_pton needs as
  // terminator.
  if (address.size() >= sizeof text) return std::string(address.substr(0, sizeof text));
  std::memcpy(text, address.data(), address.size());
  in6_addr v6{};
  if (address.find(':') == std::string_view::npos || inet_pton(AF_INET6, text, &v6) != 1) {
    return std::string(address);
  }
  char out[INET6_ADDRSTRLEN + 4] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr v4{};
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    inet_ntop(AF_INET, &v4, out, sizeof out);
    return out;
  }
  std::memset(v6.s6_addr + 8, 0, 8);
  inet_ntop(AF_INET6, &v6, out, sizeof out);
  return std::string(out) + "/64";
}

double SignInGate::TokensAt(const Bucket& b, int64_t now_ns) const {
  // At a rate of 20, 50 ms adds one token; a clock reading behind the bucket's adds none.
  const double elapsed = static_cast<double>(std::max<int64_t>(0, now_ns - b.at_ns)) / kSecondNs;
  return std::min(options_.burst, b.tokens + elapsed * options_.rate);
}

void SignInGate::ForgetFull(Shard& shard, int64_t now_ns) const {
  shard.forgot_at_ns = now_ns;
  std::erase_if(shard.buckets,
                [&](const auto& kv) { return TokensAt(kv.second, now_ns) >= options_.burst; });
}

SignInGate::Verdict SignInGate::Admit(std::string_view address) {
  if (options_.rate <= 0) return Verdict::kAdmitted;
  const std::string key = KeyOf(address);
  Shard& shard = shards_[std::hash<std::string>{}(key) % kShards];
  std::lock_guard<std::mutex> lock(shard.mu);
  // Read under the lock, so waiting for it cannot make this time stale.
  const int64_t now = clock_();
  if (now - shard.forgot_at_ns >= kForgetEveryNs) ForgetFull(shard, now);
  auto it = shard.buckets.find(key);
  if (it == shard.buckets.end()) {
    if (shard.buckets.size() >= per_shard_ && now - shard.forgot_at_ns >= kForgetAtMostEveryNs) {
      ForgetFull(shard, now);
    }
    if (shard.buckets.size() >= per_shard_) return Verdict::kUntracked;
    it = shard.buckets.emplace(key, Bucket{options_.burst, now}).first;
  }
  Bucket& b = it->second;
  b.tokens = TokensAt(b, now);
  b.at_ns = now;
  // A refused try costs no token, and the fraction refilled so far is kept.
  if (b.tokens < 1) return Verdict::kLimited;
  b.tokens -= 1;
  return Verdict::kAdmitted;
}

// Shards are locked in turn, so the sum may mix different moments.
size_t SignInGate::Tracked() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard<std::mutex> lock(s.mu);
    n += s.buckets.size();
  }
  return n;
}

}  // namespace korvu::game
