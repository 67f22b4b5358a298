#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/game_files.h"

namespace korvu::engine {

// Board shape and symbol classes.
inline constexpr int kReels = 5;
inline constexpr int kRows = 3;
inline constexpr int kMaxPaylines = 100;  // Validate refuses more
inline constexpr int kAwardDraws = 9;     // draws summed into one free-spin award
inline constexpr int64_t kScatterCard = 12;
inline constexpr int64_t kWildPlaceholder = 13;
inline constexpr std::array<int64_t, 11> kOrdinaryCard = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// Weight of each candidate symbol of a no-win board.
inline constexpr int64_t kNoWinCandidateWeight = 10;
// Symbols 0..15 have fast table entries; other values fall back to the loaded maps.
inline constexpr int64_t kSymbolSlots = 16;

inline constexpr bool isWild(int64_t c) { return c >= 13 && c <= 15; }
inline constexpr bool isScatter(int64_t c) { return c == kScatterCard; }

// A board: reel x (0 = reel 1), row y (0 = the stop). Fixed size, so that a spin needs no
// allocation.
using Board = std::array<std::array<int64_t, kRows>, kReels>;

// One reel of a mode, prepared for drawing: the stop for a draw in O(1) (or O(log n) for
// very large weight sums) and the window of every stop cut in advance.
struct PreparedReel {
  int64_t total = 0;
  std::vector<int64_t> cumulative;  // cumulative[j] = weight of positions 0..j
  std::vector<uint32_t> direct;     // stop by draw value, when total is small enough
  // The window of every stop with the number of placeholders 13 in it, side by side so
  // that a stop costs one cache line.
  struct Window {
    std::array<int64_t, kRows> symbols;
    int64_t placeholders;
  };
  std::vector<Window> windows;  // by stop position

  uint32_t Stop(int64_t randin) const {
    if (!direct.empty()) return direct[static_cast<size_t>(randin)];
    return SearchStop(randin);
  }
  uint32_t SearchStop(int64_t randin) const;
};

// One reel mode prepared for play.
struct PreparedMode {
  const ReelInfo* info = nullptr;
  double hit = 0;
  std::array<PreparedReel, kReels> reels;
  std::vector<int64_t> wild;
  std::vector<int64_t> wildWeight;
  int64_t wildTotal = 0;
  // getWildMul of symbols 0..15 in this mode (1 for a value the mode's Wild list lacks).
  std::array<int64_t, kSymbolSlots> wildMul{};
  std::vector<int64_t> wildMulList;  // GameConfigs.WildMul, for values beyond the table
};

// One reel set prepared for play.
struct PreparedSet {
  const ReelConfig* config = nullptr;
  PreparedMode normal;
  PreparedMode free;
  // The award table in ascending order of free spins: the walk order of every draw.
  std::vector<std::pair<int64_t, int64_t>> award;
  int64_t awardTotal = 0;
};

// A set of paylines by index (bit i = line i + 1).
struct PaylineSet {
  std::array<uint64_t, (kMaxPaylines + 63) / 64> bits{};
  void Add(size_t i) { bits[i / 64] |= uint64_t{1} << (i % 64); }
  void Or(const PaylineSet& o) {
    for (size_t w = 0; w < bits.size(); ++w) bits[w] |= o.bits[w];
  }
};

// Everything a spin reads, prepared once from validated game files. Refers into the
// GameTables it was built from, which must outlive it.
// The largest baseBet of a pay table (validated at start-up: a whole number from 1 to this).
inline constexpr int64_t kMaxBaseBet = 1000000;

struct PlayTables {
  const GameTables* tables = nullptr;
  std::vector<PreparedSet> sets;
  std::vector<std::array<uint8_t, kReels>> paylines;
  // The lines by the rows they cross on reels 1 to 3 (index y0 * 9 + y1 * 3 + y2).
  std::array<PaylineSet, 27> linesByPath{};
  double baseBet = 1;
  int64_t baseBetWhole = 1;  // the same, as the whole number validation makes sure it is
  int64_t scatterMin = 0;  // Scatter.First["min"], 0 when missing
  std::array<std::array<int64_t, kSymbolSlots>, kSymbolSlots> odds{};  // [symbol][count]

  // Pay-table value of `count` symbols `cardValue`, 0 when the table has none.
  int64_t getOdds(int64_t cardValue, int64_t count) const {
    if (cardValue >= 0 && cardValue < kSymbolSlots && count >= 0 && count < kSymbolSlots) {
      return odds[static_cast<size_t>(cardValue)][static_cast<size_t>(count)];
    }
    return slowOdds(cardValue, count);
  }
  int64_t slowOdds(int64_t cardValue, int64_t count) const;
};

// Multiplier of wild `c` in `mode`: the WildMul entry at c's first position in the mode's
// Wild list, 1 when the list lacks it.
int64_t getWildMul(int64_t c, const PreparedMode& mode);

// Prepares validated tables (Validate(tables) must be empty).
PlayTables PrepareTables(const GameTables& tables);

}  // namespace korvu::engine
