#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/chacha20_generator.h"
#include "engine/xoshiro.h"

namespace korvu::engine {

// The operator whose stream set exists from start-up on; an empty operator name means it.
inline constexpr std::string_view kDefaultOps = "平台";

// Stream keys of the engine's draws.
inline constexpr std::string_view kStreamWin = "RealAxisWin";
inline constexpr std::string_view kStreamFreeSpinCount = "RealAxisFreeSpinCount";
inline constexpr std::string_view kStreamCol1 = "RealAxisCol1";
inline constexpr std::string_view kStreamCol2 = "RealAxisCol2";
inline constexpr std::string_view kStreamCol3 = "RealAxisCol3";
inline constexpr std::string_view kStreamCol4 = "RealAxisCol4";
inline constexpr std::string_view kStreamCol5 = "RealAxisCol5";
inline constexpr std::string_view kStreamWild = "RealAxisWild";
// The reel streams by reel index (0 = reel 1).
inline constexpr std::array<std::string_view, 5> kColumnStreams = {
    kStreamCol1, kStreamCol2, kStreamCol3, kStreamCol4, kStreamCol5};

// The eight streams start-up creates for the default operator, in creation order (the
// order in which they take their first keys).
inline constexpr std::array<std::string_view, 8> kStreamNames = {
    kStreamWin,  kStreamFreeSpinCount, kStreamCol1, kStreamCol2,
    kStreamCol3, kStreamCol4,          kStreamCol5, kStreamWild};

// The engine's view of randomness. Every draw names the stream it belongs to, so that the
// server can spread draws over independent streams; a source may ignore the key.
class IRandom {
 public:
  virtual ~IRandom() = default;
  // Uniform in [0, 1).
  virtual double Float64(std::string_view key) = 0;
  // Uniform in [0, n); n must be at least 1.
  virtual int64_t Intn(int64_t n, std::string_view key) = 0;
};

// One stream: a ChaCha20 generator with its own lock, held for the whole of each draw.
// There is no way to build one from a seed: every stream of the server is strong.
class RandItem {
 public:
  RandItem(KeySource key_source, ClockNanos clock)
      : gen_(std::move(key_source), std::move(clock)) {}
  int64_t Intn(int64_t n) {
    std::lock_guard lock(mu_);
    return gen_.Intn(n);
  }
  double Float64() {
    std::lock_guard lock(mu_);
    return gen_.Float64();
  }

 private:
  std::mutex mu_;
  ChaCha20Generator gen_;
};

// One operator's stream set: the default stream and the named ones.
class RandomOps {
 public:
  // Builds Def, then one stream per name of `names` in order, each taking its own first
  // key from `key_source` as it is built. A repeated name keeps the later stream.
  void Init(const std::vector<std::string>& names, const KeySource& key_source,
            const ClockNanos& clock);

  // Draw from the stream named `key`, or from Def when the set has no such stream.
  int64_t Intn(int64_t n, std::string_view key);
  double Float64(std::string_view key);

  RandItem* Def() const { return def_.get(); }
  // The stream of that name, or null.
  RandItem* Find(std::string_view key) const;

 private:
  RandItem& Pick(std::string_view key);

  std::unique_ptr<RandItem> def_;
  std::map<std::string, std::unique_ptr<RandItem>, std::less<>> random_map_;
  // The streams of kStreamNames in its order (null for a name the set lacks): the engine
  // names its draws with those very constants, so a draw finds its stream by comparing
  // addresses, without a lookup by text. Any other key goes through the map.
  std::array<RandItem*, kStreamNames.size()> known_{};
};

// The stream sets of all operators and the process-wide generator, every one a ChaCha20
// generator (chacha20_generator.h) keyed from `key_source` and reseeded on `clock`. Keys
// go out in creation order: the process-wide generator's when the registry is built, then
// each set's Def and named streams as the set is built. The server owns one with the
// operating system's keys; tests build their own with a deterministic key sequence when
// they need repeatable draws.
class RandomRegistry {
 public:
  explicit RandomRegistry(KeySource key_source = OsRandomKey, ClockNanos clock = SteadyClockNanos);
  // Waits for the background creations still running.
  ~RandomRegistry();
  RandomRegistry(const RandomRegistry&) = delete;
  RandomRegistry& operator=(const RandomRegistry&) = delete;

  // Creates the default operator's set with the named streams. Only the first call has an
  // effect, even when several threads call at once.
  void InitRandom(const std::vector<std::string>& keys);
  // InitRandom with kStreamNames, as start-up does.
  void InitDefaultStreams();

  // The set of `ops` (empty means kDefaultOps), or null when it does not exist yet. A miss
  // logs the warning "GetRandomOps <ops> failed" and starts the set's creation on a
  // background task, every time.
  RandomOps* GetRandomOps(std::string_view ops);

  // Creates the set of `ops` with the streams `keys` unless it exists. Runs on a
  // background task; a lookup never sees a half-built set.
  void InitOpsRandomOne(const std::string& ops, const std::vector<std::string>& keys);

  // The process-wide generator, keyed like the streams, shared behind a lock.
  int64_t GlobalIntn(int64_t n);
  double GlobalFloat64();

  // Waits until every background creation started so far has finished (for tests).
  void WaitForBackgroundTasks();

 private:
  KeySource key_source_;
  ClockNanos clock_;
  std::once_flag init_once_;
  std::shared_mutex map_mu_;  // guards ran_det_map_; creations hold it exclusively
  std::map<std::string, std::unique_ptr<RandomOps>, std::less<>> ran_det_map_;
  std::vector<std::string> randkeys_;  // names given to sets created on demand: none

  RandItem global_;

  std::mutex tasks_mu_;
  std::vector<std::future<void>> tasks_;
};

// The per-round draw source of the server: the operator's named streams when
// `IsUseNewRandom`, otherwise the process-wide generator (the key is then ignored).
class Random final : public IRandom {
 public:
  Random(RandomRegistry& registry, std::string ops, bool is_test, bool is_use_new_random)
      : registry_(registry),
        Ops(std::move(ops)),
        IsTest(is_test),
        IsUseNewRandom(is_use_new_random) {}

  double Float64(std::string_view key) override;
  int64_t Intn(int64_t n, std::string_view key) override;

 private:
  // The operator's set, looked up until found and then kept for the rest of the round:
  // sets are never replaced or removed, so this saves the map lock on every later draw.
  RandomOps* Set();

  RandomRegistry& registry_;
  RandomOps* set_ = nullptr;

 public:
  std::string Ops;
  bool IsTest;
  bool IsUseNewRandom;
};

// A lock-free single-generator source for tests and benchmarks: every key draws from one
// xoshiro256** sequence, in call order, so a seed replays a game exactly. Never used by the
// server, which draws through Random. Not for concurrent use.
class SeededRandom final : public IRandom {
 public:
  explicit SeededRandom(uint64_t seed) : gen_(seed) {}
  double Float64(std::string_view /*key*/) override { return gen_.Float64(); }
  int64_t Intn(int64_t n, std::string_view /*key*/) override { return gen_.Intn(n); }

 private:
  Xoshiro256 gen_;
};

}  // namespace korvu::engine
