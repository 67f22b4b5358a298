#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvu::game {

// Sign-ins per client address, limited by a token bucket each: an address may sign in
// `burst` times at once and `rate` times per second after that. Only sign-in asks; the game
// routes never touch it.
//
// An IPv6 address counts by its /64 prefix (one host usually holds a whole /64); an
// IPv4-mapped address counts as its IPv4 address.
//
// The table is bounded. A bucket that has filled up again says nothing a new one would not,
// so it is forgotten: every minute, and whenever a shard of the table is full (at most once
// a second). An address that finds its shard full of buckets still in use is admitted
// untracked (kUntracked): refusing it would let one who holds many addresses lock everyone
// else out, and the store's cap on live sessions still holds.
//
// The table is split into shards, each with its own lock, so that sign-ins from different
// addresses seldom wait for each other.
class SignInGate {
 public:
  struct Options {
    double rate = 20;    // sign-ins per second; 0 admits every sign-in
    double burst = 100;  // the bucket's size
    size_t max_addresses = 65536;
  };
  // Nanoseconds of a steady clock.
  using Clock = std::function<int64_t()>;
  enum class Verdict { kAdmitted, kLimited, kUntracked };

  // With no clock, the steady clock.
  explicit SignInGate(Options options, Clock clock = nullptr);
  SignInGate(const SignInGate&) = delete;
  SignInGate& operator=(const SignInGate&) = delete;

  // Takes a sign-in from the bucket of `address` (the client's address as text; an empty
  // or unreadable one shares one bucket with every other such address).
  Verdict Admit(std::string_view address);
  // Addresses tracked now.
  size_t Tracked() const;

  // The bucket's key of an address: the text of its IPv4 address, of its IPv6 /64 prefix,
  // or the text itself (cut to 64 bytes) when it is neither.
  static std::string KeyOf(std::string_view address);

 private:
  struct Bucket {
    double tokens;
    int64_t at_ns;
  };
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Bucket> buckets;
    int64_t forgot_at_ns = 0;
  };
  static constexpr size_t kShards = 16;

  double TokensAt(const Bucket& b, int64_t now_ns) const;
  // Under the shard's lock: drops the buckets that have filled up again.
  void ForgetFull(Shard& shard, int64_t now_ns) const;

  const Options options_;
  const size_t per_shard_;
  Clock clock_;
  std::array<Shard, kShards> shards_;
};

}  // namespace korvu::game
