/*
 * Flattens loaded game tables into arrays a spin can index directly. PrepareTables handles each
 * reel set's normal and free modes through PrepareMode, which has PrepareReel turn every strip
 * into running weight sums and wrapped windows. Lookups outside the small symbol arrays go back to
 * the loaded lists and maps. The result keeps pointers into those tables, so it depends on their
 * lifetime.
 */
#include "engine/play_tables.h"

#include <algorithm>

namespace korvu::engine {
namespace {

// Weight sums up to this size get a direct stop table (at most 256 KiB per reel).
constexpr int64_t kDirectTableLimit = 1 << 16;

PreparedReel PrepareReel(const std::vector<int64_t>& strip, const std::vector<int64_t>& weights) {
  PreparedReel reel;
  const size_t n = strip.size();
  int64_t sum = 0;
  for (size_t j = 0; j < n; ++j) {
    sum += weights[j];
    reel.cumulative.push_back(sum);
    std::array<int64_t, kRows> window{};
    uint8_t count = 0;
    for (size_t m = 0; m < kRows; ++m) {
      // The strip is circular: on a strip of 20, stop 19 shows positions 19, 0 and 1.
      window[m] = strip[(j + m) % n];
      if (window[m] == kWildPlaceholder) ++count;
    }
    reel.windows.push_back({window, count});
  }
  reel.total = sum;
  if (sum <= kDirectTableLimit) {
    reel.direct.reserve(static_cast<size_t>(sum));
    for (size_t j = 0; j < n; ++j) {
      // Each stop fills as many slots as its weight: weights 2 and 3 give 0, 0, 1, 1, 1, so draw 2
      // lands on stop 1, as SearchStop would find.
      for (int64_t k = 0; k < weights[j]; ++k) reel.direct.push_back(static_cast<uint32_t>(j));
    }
  }
  return reel;
}

PreparedMode PrepareMode(const ReelInfo& info, const std::vector<int64_t>& wild_mul) {
  PreparedMode mode;
  mode.info = &info;
  mode.hit = info.Hit;
  for (size_t i = 0; i < kReels; ++i) mode.reels[i] = PrepareReel(info.Reel[i], info.ReelWeight[i]);
  mode.wild = info.Wild;
  mode.wildWeight = info.WildWeight;
  mode.wildTotal = info.WildWeightTotal;
  mode.wildMulList = wild_mul;
  for (int64_t c = 0; c < kSymbolSlots; ++c) {
    int64_t mul = 1;
    auto it = std::find(info.Wild.begin(), info.Wild.end(), c);
    // Wild and wild_mul are paired by position, so wild_mul must reach at least as far as the
    // match.
    if (it != info.Wild.end()) mul = wild_mul[static_cast<size_t>(it - info.Wild.begin())];
    mode.wildMul[static_cast<size_t>(c)] = mul;
  }
  return mode;
}

}  // namespace

uint32_t PreparedReel::SearchStop(int64_t randin) const {
  // Finds the first sum strictly above the draw: with sums 2 and 5, draw 1 gives stop 0 and draw 2
  // gives stop 1. A stop of weight 0 repeats the sum before it and is never chosen. The draw must
  // be below total, or the result is one past the last stop.
  auto it = std::upper_bound(cumulative.begin(), cumulative.end(), randin);
  return static_cast<uint32_t>(it - cumulative.begin());
}

int64_t getWildMul(int64_t c, const PreparedMode& mode) {
  if (c >= 0 && c < kSymbolSlots) return mode.wildMul[static_cast<size_t>(c)];
  auto it = std::find(mode.wild.begin(), mode.wild.end(), c);
  if (it == mode.wild.end()) return 1;
  return mode.wildMulList[static_cast<size_t>(it - mode.wild.begin())];
}

int64_t PlayTables::slowOdds(int64_t cardValue, int64_t count) const {
  const auto& table = tables->OddConfigs.Odds;
  auto row = table.find(cardValue);
  if (row == table.end()) return 0;
  auto cell = row->second.find(count);
  return cell == row->second.end() ? 0 : cell->second;
}

PlayTables PrepareTables(const GameTables& tables) {
  PlayTables play;
  play.tables = &tables;
  // Iterating by reference matters: the addresses of config and its modes are kept in the set.
  for (const ReelConfig& config : tables.ReelConfigs) {
    PreparedSet set;
    set.config = &config;
    set.normal = PrepareMode(config.Normal, tables.GameConfigs.WildMul);
    set.free = PrepareMode(config.Free, tables.GameConfigs.WildMul);
    for (const auto& [spins, weight] : config.WinFreeSpinCountWeight)
      set.award.emplace_back(spins, weight);
    set.awardTotal = config.WinFreeSpinCountWeightTotal;
    play.sets.push_back(std::move(set));
  }
  for (const auto& line : tables.GameConfigs.Paylines) {
    std::array<uint8_t, kReels> rows{};
    for (size_t k = 0; k < kReels; ++k) rows[k] = static_cast<uint8_t>(line[k]);
    // Rows 2, 0, 1 give index 19. The current size is this line's index only until the push_back
    // below.
    play.linesByPath[static_cast<size_t>(rows[0] * 9 + rows[1] * 3 + rows[2])].Add(
        play.paylines.size());
    play.paylines.push_back(rows);
  }
  play.baseBet = tables.OddConfigs.BaseBet;
  play.baseBetWhole = play.baseBet >= 1 && play.baseBet <= kMaxBaseBet ? static_cast<int64_t>(play.baseBet) : 1;
  auto min = tables.GameConfigs.Scatter.First.find("min");
  play.scatterMin = min == tables.GameConfigs.Scatter.First.end() ? 0 : min->second;
  for (const auto& [symbol, row] : tables.OddConfigs.Odds) {
    // Entries skipped here and below stay reachable, because getOdds sends such values to
    // slowOdds.
    if (symbol < 0 || symbol >= kSymbolSlots) continue;
    for (const auto& [count, pay] : row) {
      if (count < 0 || count >= kSymbolSlots) continue;
      play.odds[static_cast<size_t>(symbol)][static_cast<size_t>(count)] = pay;
    }
  }
  return play;
}

}  // namespace korvu::engine
