#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::util {

// Sums of money in billionths; 128 bits never wrap in this program's life.
__extension__ typedef unsigned __int128 Uint128;

// The server's counters, kept per thread and summed when they are read, so that counting
// on a request's path is a relaxed add to memory no other thread writes: no lock, no
// shared cache line. Reading (a scrape) takes the registry's lock and sums every thread's
// counters; a count is never lost when its thread ends.
//
// One process-wide instance, Metrics::Process(), serves the server; tests build their own.
class Metrics {
 public:
  // The routes, as requests are counted.
  enum class Route : uint8_t { kAuth, kGetInfo, kSpin, kBuyFree, kGetFreeInfo, kHeart, kHistory, kOther, kCount };
  // How a request ended.
  enum class Outcome : uint8_t {
    kAnswered,
    kFailedIdentification,  // unknown player, wrong or missing token
    kNoUid,                 // no uid header ("server.bhf" for a spin)
    kWrongGameType,
    kBadBet,       // "server.bet"
    kNoCredit,     // "server.bz"
    kRefusedPurchase,
    kBadBody,      // unreadable or undecodable body
    kStoreBusy,    // the session store did not serve it ("server.busy" for a spin)
    kStoreUnknown,  // the store stayed silent about a save ("server.unknown" for a spin)
    kRepeated,      // a repeat of a request, answered from its Idempotency-Key's receipt
    kIdemMismatch,  // an Idempotency-Key already used for another request ("server.idem")
    kSignInRate,   // sign-in: the client's address is over its sign-in rate
    kSessionsFull, // sign-in: the store holds its cap of live sessions
    kPace,         // a round sooner than the market's minimum round time ("server.pace")
    kReality,      // a round while a reality check waits ("server.reality")
    kCount
  };
  // Kinds of settled spin: a paid spin, a free spin of a game won in play, the spin that
  // pays for a bought feature, and a free spin of a bought game.
  enum class SpinKind : uint8_t { kPaid, kFree, kBought, kBoughtFree, kCount };

  // Latency buckets' upper bounds, in microseconds.
  static constexpr std::array<int64_t, 13> kLatencyBucketsUs = {50,   100,   250,   500,    1000,   2500,  5000,
                                                                10000, 25000, 50000, 100000, 250000, 1000000};

  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  static Metrics& Process();

  void Request(Route route, Outcome outcome) { Add(RequestIndex(route, outcome), 1); }
  void Latency(Route route, std::chrono::nanoseconds took);
  void SignIn() { Add(kSignIns, 1); }
  // A sign-in from an address that the rate limiter could not track (its table was full).
  void SignInUntracked() { Add(kSignInsUntracked, 1); }
  // One settled spin: its stake and win in billionths of a credit. Money is counted
  // exactly, as whole credits and billionths in two counters each, so that a sum never wraps
  // or rounds: exact while the whole credits of one kind stay below 2^64. A negative amount
  // counts as 0.
  void Spin(SpinKind kind, int64_t stake_nano, int64_t win_nano);
  void FreeGameAwarded() { Add(kFreeGames, 1); }
  // A save refused because another request (another instance's, with a shared store) saved
  // the player first; the request is played again from what was stored.
  void StoreConflict() { Add(kStoreConflicts, 1); }

  // A gauge or counter read at scrape time from elsewhere (open connections, sessions, log
  // sinks): one sample line each.
  struct Sample {
    std::string name;    // full metric name
    std::string labels;  // `a="x",b="y"` or empty
    double value = 0;
  };
  struct Family {
    std::string name, type, help;  // type: counter or gauge
    std::vector<Sample> samples;
  };

  // The text exposition format (version 0.0.4) of every counter, followed by `extra`.
  std::string Exposition(const std::vector<Family>& extra) const;

  // Sums, for tests and for callers that want a single figure.
  uint64_t Requests(Route route, Outcome outcome) const { return Sum(RequestIndex(route, outcome)); }
  uint64_t SignInsUntracked() const { return Sum(kSignInsUntracked); }
  uint64_t StoreConflicts() const { return Sum(kStoreConflicts); }
  uint64_t Spins(SpinKind kind) const { return Sum(kSpinsBase + static_cast<size_t>(kind)); }
  // Money sums in billionths.
  Uint128 StakeNanos(SpinKind kind) const { return Money(kStakesBase, static_cast<size_t>(kind)); }
  Uint128 WinNanos(SpinKind kind) const { return Money(kWinsBase, static_cast<size_t>(kind)); }

 private:
  static constexpr size_t kRoutes = static_cast<size_t>(Route::kCount);
  static constexpr size_t kOutcomes = static_cast<size_t>(Outcome::kCount);
  static constexpr size_t kKinds = static_cast<size_t>(SpinKind::kCount);
  static constexpr size_t kBuckets = kLatencyBucketsUs.size() + 1;  // + Inf
  // Counter layout.
  static constexpr size_t kRequestsBase = 0;
  static constexpr size_t kLatencyBase = kRequestsBase + kRoutes * kOutcomes;          // buckets per route
  static constexpr size_t kLatencySumBase = kLatencyBase + kRoutes * kBuckets;         // ns per route
  static constexpr size_t kSpinsBase = kLatencySumBase + kRoutes;
  // Money: whole credits at base + kind, billionths at base + kKinds + kind.
  static constexpr size_t kStakesBase = kSpinsBase + kKinds;
  static constexpr size_t kWinsBase = kStakesBase + 2 * kKinds;
  static constexpr size_t kSignIns = kWinsBase + 2 * kKinds;
  static constexpr size_t kSignInsUntracked = kSignIns + 1;
  static constexpr size_t kFreeGames = kSignInsUntracked + 1;
  static constexpr size_t kStoreConflicts = kFreeGames + 1;
  static constexpr size_t kCounters = kStoreConflicts + 1;

  struct alignas(64) Shard {
    std::array<std::atomic<uint64_t>, kCounters> c{};
    // Sums of squared stakes (in whole units), from which the standard error of a live
    // return to player follows when bets differ.
    std::array<std::atomic<double>, kKinds> stake_squares{};
  };

  static size_t RequestIndex(Route r, Outcome o) {
    return kRequestsBase + static_cast<size_t>(r) * kOutcomes + static_cast<size_t>(o);
  }
  Shard& Mine();
  void Add(size_t i, uint64_t n) { Mine().c[i].fetch_add(n, std::memory_order_relaxed); }
  uint64_t Sum(size_t i) const;
  // Whole credits read before billionths: each only grows, so the sum read never falls.
  Uint128 Money(size_t base, size_t kind) const {
    return static_cast<Uint128>(Sum(base + kind)) * 1000000000U + Sum(base + kKinds + kind);
  }
  void AddMoney(Shard& s, size_t base, size_t kind, int64_t nanos);
  double SumSquares(size_t kind) const;
  // The exposition's families of settled spins and their money.
  void SpinFamilies(std::string& out) const;

  const uint64_t id_ = NextId();
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Shard>> shards_;

  static uint64_t NextId();
};

// The route of a request path, for counting.
Metrics::Route RouteOfPath(std::string_view path);

}  // namespace korvu::util
