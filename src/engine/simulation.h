#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "engine/play_tables.h"
#include "engine/spin_core.h"
#include "engine/xoshiro.h"

namespace korvu::engine {

// A lock-free draw source for simulation: one xoshiro256** sequence for every key. Final,
// so that the spin templates call it directly.
class FastRandom final {
 public:
  explicit FastRandom(uint64_t seed) : gen_(seed) {}
  double Float64(std::string_view /*key*/) { return gen_.Float64(); }
  int64_t Intn(int64_t n, std::string_view /*key*/) { return gen_.Intn(n); }
  int64_t Intn(int64_t n) { return gen_.Intn(n); }

 private:
  Xoshiro256 gen_;
};

// What one round (a paid spin, or a purchase, with the free game it starts) won, in money.
struct RoundTotals {
  double baseWin = 0;  // the paid spin's line win (0 for a purchase)
  double freeWin = 0;  // the free spins' wins
  int32_t freeSpins = 0;
  bool triggered = false;
};

// Plays rounds as one player would, on the same round step as the server's round driver:
// one state carried from round to round, sticky wilds emptied between free games.
class RoundPlayer {
 public:
  // `seed` feeds the engine's draws, `pro_seed` the no-win boards' generator.
  RoundPlayer(const PlayTables& tables, uint64_t seed, uint64_t pro_seed, double bet)
      : tables_(tables), random_(seed), pro_(pro_seed), bet_(bet) {}

  RoundTotals PlayPaidRound() { return Play(false); }
  RoundTotals PlayBoughtRound() { return Play(true); }

 private:
  RoundTotals Play(bool purchase) {
    RoundTotals totals;
    StepOutcome first = PlayStep(tables_, random_, pro_, state_, purchase, bet_, img_);
    totals.baseWin = first.win;
    totals.triggered = first.isTriggerFree;
    while (state_.fgCount > 0) {
      totals.freeWin += PlayStep(tables_, random_, pro_, state_, false, bet_, img_).win;
      ++totals.freeSpins;
    }
    return totals;
  }

  const PlayTables& tables_;
  FastRandom random_;
  FastRandom pro_;
  double bet_;
  RoundState state_;
  SpinResult img_;
};

// Win bands of a round, in bets: 0, below 1, 1-2, 2-5, 5-10, 10-20, 20-50, 50-100,
// 100-200, 200-500, 500-1000, 1000 and more.
inline constexpr std::array<double, 11> kBandEdges = {0, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
inline constexpr size_t kBands = kBandEdges.size() + 1;
std::string BandName(size_t band);

// Sums over simulated rounds; win amounts in bets.
struct SimStats {
  uint64_t rounds = 0;
  long double totalWin = 0;
  long double baseWin = 0;
  long double freeWin = 0;
  long double sumSquares = 0;  // of the round win
  uint64_t hits = 0;           // rounds that won anything
  uint64_t baseHits = 0;       // paid spins with a line win
  uint64_t freeGames = 0;
  uint64_t freeSpins = 0;
  double maxWin = 0;
  std::array<uint64_t, kBands> bands{};

  void Add(const RoundTotals& round, double bet);
  void Merge(const SimStats& other);
};

struct SimOptions {
  uint64_t rounds = 1000000;
  unsigned threads = 1;
  uint64_t seed = 1;
  double bet = 1;
  bool buy = false;
};

// Plays `rounds` rounds split into fixed chunks, each seeded from (seed, chunk index) and
// merged in chunk order, so a run is reproducible whatever the number of threads.
// `progress`, when given, counts finished rounds.
SimStats Simulate(const PlayTables& tables, const SimOptions& options,
                  std::atomic<uint64_t>* progress = nullptr);

}  // namespace korvu::engine
