#include "engine/par_lines.h"

namespace korvu::engine::par {
namespace {

// How reel x continues a line of symbol σ on row y: it matches (shows σ or a wild), with
// which multiplier mass, matches without a wild, or shows something else.
struct Match {
  Real m, e, n, miss;
};

Match MatchOf(const LineStats& s, size_t y, size_t sigma) {
  const bool wild = isWild(static_cast<int64_t>(sigma));
  return {wild ? s.wild[y] : s.q[y][sigma] + s.wild[y], s.wildMul[y], wild ? 0 : s.q[y][sigma],
          s.other[y][sigma]};
}

// Adds to `win` the expected pay of one line (in pay units). For a line symbol σ on reel 1
// and reels 2..5 matching with probabilities m, the line multiplier is the sum S of the wild
// multipliers on the matched reels, or 1 when there is none: E[mul; alive] = E[S; alive] +
// P(alive, no wild), each a product over reels.
void LineWin(const std::array<uint8_t, kReels>& line, const PayTable& pay,
             const std::array<const LineStats*, kReels>& r, LineBreakdown* breakdown, Real& win) {
  const size_t y0 = line[0];
  for (size_t si = 1; si < kSymbols; ++si) {
    if (!pay.pays[si]) continue;
    const Real p0 = r[0]->q[y0][si];
    if (p0 == 0) continue;
    std::array<Match, kReels> m{};
    for (size_t x = 1; x < kReels; ++x) m[x] = MatchOf(*r[x], line[x], si);
    // alive: reels 2..x matched; sum: E[S; alive]; plain: P(alive, no wild).
    Real alive = m[1].m, sum = m[1].e, plain = m[1].n;
    std::array<Real, 3> mul{}, hit{};
    for (size_t x = 2; x < kReels; ++x) {
      sum = sum * m[x].m + alive * m[x].e;
      alive = alive * m[x].m;
      plain = plain * m[x].n;
      if (x + 1 < kReels) {
        mul[x - 2] = (sum + plain) * m[x + 1].miss;
        hit[x - 2] = alive * m[x + 1].miss;
      }
    }
    mul[2] = sum + plain;
    hit[2] = alive;
    for (size_t c = 0; c < 3; ++c) {
      const auto odds = static_cast<Real>(pay.odds[si][c + 3]);
      if (odds == 0) continue;
      const Real part = p0 * (odds * mul[c]);
      win += part;
      if (breakdown != nullptr) {
        breakdown->rtp[si][c] += part / pay.baseBet;
        breakdown->hits[si][c] += p0 * hit[c];
      }
    }
  }
}

}  // namespace

void AddColumns(LineStats& s, const ColumnDist& d, Real weight) {
  for (const Weighted& w : d) {
    const Real p = weight * w.p;
    for (size_t y = 0; y < kRows; ++y) s.q[y][static_cast<size_t>(SymbolAt(w.column, y))] += p;
  }
}

void AddStats(LineStats& s, const LineStats& from, Real weight) {
  for (size_t y = 0; y < kRows; ++y) {
    for (size_t v = 0; v < kSymbols; ++v) s.q[y][v] += weight * from.q[y][v];
  }
}

// Derives the masses from q, with the multipliers of `mode` (the mode being evaluated).
void Finish(LineStats& s, const PreparedMode& mode) {
  for (size_t y = 0; y < kRows; ++y) {
    s.wild[y] = 0;
    s.wildMul[y] = 0;
    for (int64_t v = 0; v < kSymbols; ++v) {
      if (!isWild(v)) continue;
      s.wild[y] += s.q[y][static_cast<size_t>(v)];
      s.wildMul[y] += s.q[y][static_cast<size_t>(v)] * static_cast<Real>(getWildMul(v, mode));
    }
    for (int64_t sigma = 0; sigma < kSymbols; ++sigma) {
      Real other = 0;
      for (int64_t v = 0; v < kSymbols; ++v) {
        if (!isWild(v) && v != sigma) other += s.q[y][static_cast<size_t>(v)];
      }
      s.other[y][static_cast<size_t>(sigma)] = other;
    }
  }
}

LineStats StatsOf(const ColumnDist& d, const PreparedMode& mode) {
  LineStats s;
  AddColumns(s, d, 1);
  Finish(s, mode);
  return s;
}

PayTable MakePayTable(const PlayTables& t) {
  PayTable p;
  p.baseBet = static_cast<Real>(t.baseBet);
  for (int64_t s = 1; s < kSymbols; ++s) {
    for (int64_t c = 3; c <= kReels; ++c)
      p.odds[static_cast<size_t>(s)][static_cast<size_t>(c)] = t.getOdds(s, c);
    const auto& o = p.odds[static_cast<size_t>(s)];
    p.pays[static_cast<size_t>(s)] = !isScatter(s) && (o[3] > 0 || o[4] > 0 || o[5] > 0);
  }
  return p;
}

Real ExpectedWin(const Paylines& lines, const PayTable& pay,
                 const std::array<const LineStats*, kReels>& r, LineBreakdown* breakdown) {
  Real win = 0;
  for (const auto& line : lines) LineWin(line, pay, r, breakdown, win);
  return win / pay.baseBet;
}

Real ExpectedLinePay(const std::array<uint8_t, kReels>& line, const PayTable& pay,
                     const std::array<const LineStats*, kReels>& r) {
  Real win = 0;
  LineWin(line, pay, r, nullptr, win);
  return win;
}

}  // namespace korvu::engine::par
