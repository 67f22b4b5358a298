#pragma once

// Line wins for the PAR sheet: what a reel shows a payline, the expected line win of a board
// whose reels are independent, and the exact distribution of a strips board's line win.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/par_columns.h"

namespace korvu::engine::par {

// What line evaluation needs of one reel: the distribution of each row's symbol and the
// masses a line asks for, all sums of non-negative terms.
struct LineStats {
  std::array<std::array<Real, kSymbols>, kRows> q{};
  std::array<Real, kRows> wild{};     // the row shows a wild
  std::array<Real, kRows> wildMul{};  // E[multiplier of the row's wild; 0 without one]
  // The row shows neither a wild nor σ, by σ (for a wild σ: the row shows no wild).
  std::array<std::array<Real, kSymbols>, kRows> other{};
};

void AddColumns(LineStats& s, const ColumnDist& d, Real weight);
void AddStats(LineStats& s, const LineStats& from, Real weight);
// Derives the masses from q, with the multipliers of `mode` (the mode being evaluated).
void Finish(LineStats& s, const PreparedMode& mode);
LineStats StatsOf(const ColumnDist& d, const PreparedMode& mode);

// Pay of each line symbol and length, and which symbols can pay at all.
struct PayTable {
  std::array<std::array<int64_t, 6>, kSymbols> odds{};  // [symbol][count]
  std::array<bool, kSymbols> pays{};  // a line of this symbol can pay (never the scatter)
  Real baseBet = 1;
};

PayTable MakePayTable(const PlayTables& t);

// Line wins by symbol and length: [symbol][count - 3].
struct LineBreakdown {
  std::array<std::array<Real, 3>, kSymbols> rtp{};
  std::array<std::array<Real, 3>, kSymbols> hits{};
};

using Paylines = std::vector<std::array<uint8_t, kReels>>;

// Expected line win, in bets, of a board whose reels are independent with the given
// statistics; with `breakdown`, adds each symbol's and length's share to it.
Real ExpectedWin(const Paylines& lines, const PayTable& pay,
                 const std::array<const LineStats*, kReels>& r, LineBreakdown* breakdown);

// Expected pay of one line, in pay-table units times multipliers (not yet over BaseBet), of a
// board whose reels are independent with the given statistics (only the rows the line
// crosses are read).
Real ExpectedLinePay(const std::array<uint8_t, kReels>& line, const PayTable& pay,
                     const std::array<const LineStats*, kReels>& r);

// ---- The distribution of a strips board's line win -------------------------------------------

struct WinDistribution {
  std::vector<std::pair<int64_t, Real>> pays;  // (pay units, probability), ascending
  Real awardWithoutWin = 0;                    // no line pays and the board awards
};

// The exact distribution of a strips board's line pay (pay-table units times multipliers;
// divide by BaseBet for bets), with the joint probability of no pay and an award. False
// when it needs more work or more line states than allowed.
bool BoardWinDistribution(const PlayTables& t, const PayTable& pay,
                          const std::array<ColumnDist, kReels>& reels, const PreparedMode& mode,
                          Budget& budget, uint64_t max_states, WinDistribution& out);

// The win band (sim's kBandEdges) of a line pay.
size_t BandOfPay(int64_t pay_units, Real base_bet);

}  // namespace korvu::engine::par
