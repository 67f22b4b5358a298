/*
 * Turns a reel strip into packed columns with probabilities, and converts between columns and the
 * 2-bit-per-row codes of the wilds they hold. ModeColumns builds the raw list by expanding
 * placeholders, while WithoutScatters splits an existing list further; both end in Merge, so equal
 * columns come out once. Each split shares out the mass it receives, so the total probability is
 * kept up to rounding.
 */
#include "engine/par_columns.h"

#include <utility>

namespace korvu::engine::par {
namespace {

// Rows above `row` are settled. Recursing at row + 1 matters because a drawn wild can itself be
// 13, the placeholder's own code, and must not be expanded again.
void ExpandPlaceholders(Column c, size_t row, Real p, const PreparedMode& mode, ColumnDist& out) {
  while (row < kRows && SymbolAt(c, row) != kWildPlaceholder) ++row;
  if (row == kRows) {
    out.push_back({c, p});
    return;
  }
  const auto total = static_cast<Real>(mode.wildTotal);
  for (size_t k = 0; k < mode.wild.size(); ++k) {
    if (mode.wildWeight[k] == 0) continue;
    const Real share = p * (static_cast<Real>(mode.wildWeight[k]) / total);
    ExpandPlaceholders(WithSymbol(c, row, mode.wild[k]), row + 1, share, mode, out);
  }
}

void ReplaceScatters(Column c, size_t row, Real p, ColumnDist& out) {
  while (row < kRows && !isScatter(SymbolAt(c, row))) ++row;
  if (row == kRows) {
    out.push_back({c, p});
    return;
  }
  // Shares multiply down the recursion: with n ordinary symbols, a column holding two scatters
  // yields n * n columns of p / (n * n) each.
  const Real share = p / static_cast<Real>(kOrdinaryCard.size());
  for (int64_t s : kOrdinaryCard) ReplaceScatters(WithSymbol(c, row, s), row + 1, share, out);
}

}  // namespace

int ScattersIn(Column c) {
  int n = 0;
  for (size_t y = 0; y < kRows; ++y) n += isScatter(SymbolAt(c, y)) ? 1 : 0;
  return n;
}

Sticky WildsOf(Column c) {
  unsigned s = 0;
  for (size_t y = 0; y < kRows; ++y) {
    const int64_t v = SymbolAt(c, y);
    // Wild 14 on row 1 gives 2 << 2 = 8.
    if (isWild(v)) s |= static_cast<unsigned>(v - 12) << (2 * y);
  }
  return static_cast<Sticky>(s);
}

Column Overlay(Sticky s, Column c) {
  for (size_t y = 0; y < kRows; ++y) {
    const unsigned w = (s >> (2 * y)) & 3U;
    // The sticky wild replaces whatever landed on its row, even another wild.
    if (w != 0) c = WithSymbol(c, y, 12 + static_cast<int64_t>(w));
  }
  return c;
}

int StickyCount(Sticky s) {
  int n = 0;
  for (size_t y = 0; y < kRows; ++y) n += ((s >> (2 * y)) & 3U) != 0 ? 1 : 0;
  return n;
}

ColumnDist Merge(const ColumnDist& in) {
  std::vector<int32_t> slot(kColumnCodes, -1);
  ColumnDist out;
  for (const Weighted& w : in) {
    int32_t& s = slot[w.column];
    if (s < 0) {
      s = static_cast<int32_t>(out.size());
      out.push_back(w);
    } else {
      out[static_cast<size_t>(s)].p += w.p;
    }
  }
  return out;
}

// The columns reel `reel` of `mode` shows: each stop by its weight, each placeholder 13
// replaced by a wild drawn by the mode's weights (as GetCardCore does).
ColumnDist ModeColumns(const PreparedMode& mode, size_t reel) {
  const std::vector<int64_t>& strip = mode.info->Reel[reel];
  const std::vector<int64_t>& weights = mode.info->ReelWeight[reel];
  const auto total = static_cast<Real>(mode.reels[reel].total);
  ColumnDist out;
  for (size_t j = 0; j < strip.size(); ++j) {
    if (weights[j] == 0) continue;
    Column c = 0;
    // The strip is circular: on 30 stops, j = 29 reads stops 29, 0 and 1.
    for (size_t m = 0; m < kRows; ++m) c = WithSymbol(c, m, strip[(j + m) % strip.size()]);
    ExpandPlaceholders(c, 0, static_cast<Real>(weights[j]) / total, mode, out);
  }
  return Merge(out);
}

// Each scatter becomes an ordinary symbol drawn uniformly.
ColumnDist WithoutScatters(const ColumnDist& in) {
  ColumnDist out;
  for (const Weighted& w : in) ReplaceScatters(w.column, 0, w.p, out);
  return Merge(out);
}

}  // namespace korvu::engine::par
