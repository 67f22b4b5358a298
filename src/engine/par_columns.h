#pragma once

// The PAR sheet's view of one reel: the columns it shows with their probabilities, the sticky
// wilds a column leaves, the scatters it holds, and the free-spin award. Shared by the parts
// of the sheet (par_sheet.cpp); nothing outside the sheet uses it.

#include <array>
#include <cstdint>
#include <vector>

#include "engine/par_sheet.h"
#include "engine/play_tables.h"

namespace korvu::engine::par {

using Real = ParReal;

// ---- Columns and sticky wilds ------------------------------------------------------------

// The three symbols a reel shows, 4 bits each, row 0 in the lowest bits.
using Column = uint16_t;
inline constexpr size_t kColumnCodes = 1 << 12;
inline constexpr int64_t kSymbols = 16;
// A column of symbols 0, which continue no line: what the refilled reels 2 and 3 of a no-win
// board show for line purposes (their candidates never occur on reel 1, and their scatters
// match nothing).
inline constexpr Column kDeadColumn = 0;
inline constexpr int kMaxScatters = kReels * kRows;

inline int64_t SymbolAt(Column c, size_t row) { return (c >> (4 * row)) & 0xF; }

inline Column WithSymbol(Column c, size_t row, int64_t symbol) {
  const unsigned shift = static_cast<unsigned>(4 * row);
  return static_cast<Column>((c & ~(0xFU << shift)) | (static_cast<unsigned>(symbol) << shift));
}

int ScattersIn(Column c);

// The sticky wilds of one reel: 2 bits per row, 0 for none, 1 to 3 for the wilds 13 to 15.
using Sticky = uint8_t;
inline constexpr size_t kStickyCodes = 64;

// The sticky wilds a column shows; a column with the sticky wilds laid over it; their count.
Sticky WildsOf(Column c);
Column Overlay(Sticky s, Column c);
int StickyCount(Sticky s);

struct Weighted {
  Column column;
  Real p;
};
using ColumnDist = std::vector<Weighted>;

// Adds up equal columns, keeping the order of first appearance.
ColumnDist Merge(const ColumnDist& in);

// The columns reel `reel` of `mode` shows: each stop by its weight, each placeholder 13
// replaced by a wild drawn by the mode's weights (as GetCardCore does).
ColumnDist ModeColumns(const PreparedMode& mode, size_t reel);

// The columns of the reel a no-win board clears: each scatter becomes an ordinary symbol
// drawn uniformly.
ColumnDist WithoutScatters(const ColumnDist& in);

// ---- Scatters and the award ----------------------------------------------------------------

using ScatterDist = std::array<Real, kRows + 1>;

ScatterDist ScattersOf(const ColumnDist& d);
// Distribution of the scatters on a board whose reels are independent.
std::vector<Real> ConvolveScatters(const std::array<ScatterDist, kReels>& reels);
// Scatters of a no-win board (a reel among 1, 3 and 5 loses its), and of a purchase board (a
// scatter added on each of reels 1, 3 and 5 that has none).
std::vector<Real> NoWinScatters(const std::array<ScatterDist, kReels>& base, bool purchase);
Real AtLeast(const std::vector<Real>& dist, int64_t min);
// The distribution of the nine-draw award: P(n free spins), n = 0..max.
std::vector<Real> AwardDistribution(const PreparedSet& set);
// P(x < hit) for x uniform on the multiples of 2^-53 in [0, 1), as the engine draws it.
Real StripsProbability(double hit);

// ---- Work allowance ----------------------------------------------------------------------

class Budget {
 public:
  explicit Budget(uint64_t units) : left_(units) {}
  // False once the allowance is used up.
  bool Spend(uint64_t units) {
    if (units > left_) {
      left_ = 0;
      return false;
    }
    left_ -= units;
    return true;
  }
  uint64_t left() const { return left_; }

 private:
  uint64_t left_;
};

}  // namespace korvu::engine::par
