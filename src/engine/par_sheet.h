#pragma once

// The game's exact figures (its PAR sheet), computed from the game files alone: no sampling.
//
// Every expectation factors reel by reel. A reel's stop, its placeholders and, during a
// free game, its sticky wilds evolve independently of the other reels, and a board's line
// win is a sum over paylines of products over reels; so the sums run over one reel at a
// time. Where the rules couple reels the computation conditions on the coupling state: the
// hit draw of a free spin (shared by all reels), the reel of a no-win board that loses its
// scatters, and, for the figures that are not sums over lines (a board without any win,
// the distribution of a spin's win), the joint state of the few reels involved.
//
// Work and memory, by the shape of the files (L paylines, at most 100; n the longest free
// game, 9 times the largest award, at most 9000; D the reels that decide whether a line
// pays: 3 when every paying symbol pays for 3, 4 and 5 in a row, as the shipped pay table
// does, 4 or 5 otherwise):
//   - the paid spin's win distribution walks the reels keeping the live lines with their
//     multiplier sums; its states are bounded by `states` (about 100 bytes each). Shipped
//     shape: 20 MB, under a second; a wild on every 7th stop of every reel: 220 MB, 50 s.
//   - the free spins' expected wins, when free spins use both kinds of board, follow each
//     line's five cells jointly: at most 4^5 states a line, so L x n x 4^5 steps and 32 KiB.
//   - the free games that win nothing follow the D deciding reels' sticky states lumped by
//     what decides a win (at most 8 a reel, 64 on reel 1 when wilds pay as line symbols):
//     8^D joint states (512 for D = 3), their moves worked out once (at most `states`,
//     24 bytes each) and applied n times.
// A figure whose states or work exceed the options is refused with the reason (korvu-par
// exits 3). Files that differ from the shipped ones only in weights, hit rates, strips or
// the award table keep L = 20 and D = 3 and stay within them (measured: hit rates 0.5 and 1
// with wilds on reel 1, other wild weights, a reel of one symbol, awards up to 9 x 1000
// spins, a wild every 7th stop; at most 50 s and 230 MB). The refusals are reached by
// shapes far from those (measured: 100 paylines with wilds on every reel and games of up to
// 9000 spins is refused; five deciding reels with wilds on every reel takes 98 s, 490 MB).
//
// Amounts are the rules' amounts in bets: pay-table value times line multiplier over
// BaseBet, summed over a board's lines; the scatter pay shown with an award is not credited
// and not counted. (The server rounds each spin's money to nine decimals; with a BaseBet that
// divides the pays evenly in decimals, as the shipped 20 does, that changes nothing.)
//
// Arithmetic: 80-bit floating point, run three times (rounding towards minus infinity,
// towards plus infinity, to nearest). Every figure is built from sums and products of
// non-negative numbers, so the two directed runs enclose the exact value; `errorBound` is
// the widest enclosure over all figures (relative to the figure when it exceeds 1) and the
// printed values are those of the run to nearest.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/play_tables.h"
#include "engine/simulation.h"

namespace korvu::engine {

using ParReal = long double;

// A bought feature costs this many bets.
inline constexpr ParReal kParBuyPrice = 100;

// Line wins of one symbol and one length on a base spin.
struct ParLineFigure {
  int64_t symbol = 0;
  int32_t count = 0;         // reels matched, 3 to 5
  ParReal rtp = 0;           // share of the paid spin's RTP, in bets per spin
  ParReal linesPerSpin = 0;  // expected number of such winning lines per spin
};

// The paid spin of the base game (the normal mode).
struct ParBaseSpin {
  ParReal stripsProbability = 0;  // the hit draw cuts the board from the strips
  ParReal rtp = 0;                // line win per spin, in bets
  ParReal hitFrequency = 0;       // probability of a line win above 0
  ParReal secondMoment = 0;       // E[win^2]
  ParReal variance = 0;           // of the line win, in bets^2
  ParReal maxWin = 0;             // largest line win of one spin, in bets
  ParReal maxWinProbability = 0;
  std::vector<ParReal> scatterCount;    // probability of n scatters on the board, n = 0..15
  ParReal freeGameProbability = 0;      // the board awards free spins
  ParReal freeGameWithoutLineWin = 0;   // it awards free spins and wins nothing on the lines
  std::vector<ParLineFigure> lines;     // by symbol, then length
  std::array<ParReal, kBands> bands{};  // distribution of the line win over the win bands
};

// A free game, from its award to its last free spin (the free mode).
struct ParFreeGame {
  ParReal stripsProbability = 0;           // a free spin's board is cut from the free strips
  std::vector<ParReal> lengthProbability;  // P(n free spins awarded), n = 0..max
  ParReal meanLength = 0;
  // Expected win of free spin k (index k - 1), in bets. A spin does not know how many
  // follow it, so this is also its expectation given any game length of at least k.
  std::vector<ParReal> spinWin;
  std::vector<ParReal> winByLength;         // expected game win given n spins, n = 0..max
  ParReal meanWin = 0;                      // expected game win, in bets
  std::vector<ParReal> stickyByLength;      // expected sticky wilds after n spins
  ParReal meanStickyWilds = 0;              // expected sticky wilds after the last spin
  std::vector<ParReal> nothingWonByLength;  // P(the first n free spins win nothing)
  ParReal nothingWonProbability = 0;        // P(a free game wins nothing)
};

// A bought feature: a no-win board with scatters added on reels 1, 3 and 5.
struct ParBuy {
  std::vector<ParReal> scatterCount;  // on the purchase board, n = 0..15
  ParReal freeGameProbability = 0;    // the purchase board awards free spins
  ParReal rtp = 0;                    // per 100 bets paid
  ParReal hitFrequency = 0;           // probability that the bought round wins anything
};

struct ParSheet {
  // Per paid round (a paid spin with the free game it awards), win in bets per bet paid.
  ParReal paidRtp = 0;
  ParReal baseRtp = 0;              // the paid spin's line wins
  ParReal freeRtp = 0;              // the free games' wins
  ParReal buyRtp = 0;               // the bought feature, per 100 bets
  ParReal hitFrequency = 0;         // paid rounds that win anything
  ParReal baseHitFrequency = 0;     // paid spins with a line win
  ParReal freeGameProbability = 0;  // paid spins that award a free game
  ParReal meanFreeSpins = 0;        // per free game awarded
  ParReal meanFreeGameWin = 0;      // per free game awarded, in bets
  ParBaseSpin base;
  ParFreeGame free;
  ParBuy buy;
  // Every figure lies within errorBound of its exact value, or within errorBound times its
  // value for a figure above 1 (a game's win in bets, a count of spins); the base spin's
  // variance likewise within varianceErrorBound.
  ParReal errorBound = 0;
  ParReal varianceErrorBound = 0;
  // The coupling the free game needed: 0 when its hit rate is 0 or 1 (reels independent),
  // else the most joint states of one payline's cells times the free spins followed for the
  // expected wins.
  uint64_t jointStates = 0;
  int32_t nothingWonDepth = 0;  // reels that decide whether a board wins: 3, 4 or 5
};

struct ParOptions {
  // Work allowed before a figure is declared infeasible. A unit is about one multiply-add
  // of the innermost loops; the default keeps one run within about a minute on one core.
  uint64_t work = 20'000'000'000ULL;
  uint64_t states = 1ULL << 24;  // joint states of one coupled computation
  // Run the two directed-rounding runs that give errorBound. Without them the figures are
  // the same but errorBound is left at 0 (unknown): for checks that need no bound.
  bool enclose = true;
};

struct ParOutcome {
  ParSheet sheet;
  // One line per figure that could not be computed within the options, saying which and
  // why. When it is not empty the sheet must not be printed as exact.
  std::vector<std::string> infeasible;
  bool ok() const { return infeasible.empty(); }
};

// Computes the sheet of reel set 0 of validated, prepared tables (Validate(tables) empty),
// playing the rules of spin_core.h. Sets the calling thread's floating-point rounding mode
// while it runs and restores it afterwards.
ParOutcome ComputeParSheet(const PlayTables& tables, const ParOptions& options = {});

}  // namespace korvu::engine
