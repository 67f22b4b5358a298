#include "engine/par_sheet.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace korvu::engine {
namespace {

using Real = ParReal;

// ---- Columns and sticky wilds ------------------------------------------------------------

// The three symbols a reel shows, 4 bits each, row 0 in the lowest bits.
using Column = uint16_t;
constexpr size_t kColumnCodes = 1 << 12;
constexpr int64_t kSymbols = 16;
// A column of symbols 0, which continue no line: what the refilled reels 2 and 3 of a no-win
// board show for line purposes (their candidates never occur on reel 1, and their scatters
// match nothing).
constexpr Column kDeadColumn = 0;
constexpr int kMaxScatters = kReels * kRows;

int64_t SymbolAt(Column c, size_t row) { return (c >> (4 * row)) & 0xF; }

Column WithSymbol(Column c, size_t row, int64_t symbol) {
  const unsigned shift = static_cast<unsigned>(4 * row);
  return static_cast<Column>((c & ~(0xFU << shift)) | (static_cast<unsigned>(symbol) << shift));
}

int ScattersIn(Column c) {
  int n = 0;
  for (size_t y = 0; y < kRows; ++y) n += isScatter(SymbolAt(c, y)) ? 1 : 0;
  return n;
}

// The sticky wilds of one reel: 2 bits per row, 0 for none, 1 to 3 for the wilds 13 to 15.
using Sticky = uint8_t;
constexpr size_t kStickyCodes = 64;

Sticky WildsOf(Column c) {
  unsigned s = 0;
  for (size_t y = 0; y < kRows; ++y) {
    const int64_t v = SymbolAt(c, y);
    if (isWild(v)) s |= static_cast<unsigned>(v - 12) << (2 * y);
  }
  return static_cast<Sticky>(s);
}

Column Overlay(Sticky s, Column c) {
  for (size_t y = 0; y < kRows; ++y) {
    const unsigned w = (s >> (2 * y)) & 3U;
    if (w != 0) c = WithSymbol(c, y, 12 + static_cast<int64_t>(w));
  }
  return c;
}

int StickyCount(Sticky s) {
  int n = 0;
  for (size_t y = 0; y < kRows; ++y) n += ((s >> (2 * y)) & 3U) != 0 ? 1 : 0;
  return n;
}

struct Weighted {
  Column column;
  Real p;
};
using ColumnDist = std::vector<Weighted>;

// Adds up equal columns, keeping the order of first appearance.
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
    for (size_t m = 0; m < kRows; ++m) c = WithSymbol(c, m, strip[(j + m) % strip.size()]);
    ExpandPlaceholders(c, 0, static_cast<Real>(weights[j]) / total, mode, out);
  }
  return Merge(out);
}

void ReplaceScatters(Column c, size_t row, Real p, ColumnDist& out) {
  while (row < kRows && !isScatter(SymbolAt(c, row))) ++row;
  if (row == kRows) {
    out.push_back({c, p});
    return;
  }
  const Real share = p / static_cast<Real>(kOrdinaryCard.size());
  for (int64_t s : kOrdinaryCard) ReplaceScatters(WithSymbol(c, row, s), row + 1, share, out);
}

// The columns of the reel a no-win board clears: each scatter becomes an ordinary symbol
// drawn uniformly.
ColumnDist WithoutScatters(const ColumnDist& in) {
  ColumnDist out;
  for (const Weighted& w : in) ReplaceScatters(w.column, 0, w.p, out);
  return Merge(out);
}

using ScatterDist = std::array<Real, kRows + 1>;

ScatterDist ScattersOf(const ColumnDist& d) {
  ScatterDist out{};
  for (const Weighted& w : d) out[static_cast<size_t>(ScattersIn(w.column))] += w.p;
  return out;
}

// Distribution of the scatters on a board whose reels are independent.
std::vector<Real> ConvolveScatters(const std::array<ScatterDist, kReels>& reels) {
  std::vector<Real> total(kMaxScatters + 1, 0);
  total[0] = 1;
  for (const ScatterDist& reel : reels) {
    std::vector<Real> next(kMaxScatters + 1, 0);
    for (size_t n = 0; n <= kMaxScatters; ++n) {
      if (total[n] == 0) continue;
      for (size_t k = 0; k <= kRows && n + k <= kMaxScatters; ++k)
        next[n + k] += total[n] * reel[k];
    }
    total = std::move(next);
  }
  return total;
}

Real AtLeast(const std::vector<Real>& dist, int64_t min) {
  Real p = 0;
  for (size_t n = 0; n < dist.size(); ++n) {
    if (static_cast<int64_t>(n) >= min) p += dist[n];
  }
  return p;
}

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

// ---- Expected line wins of independent reels ---------------------------------------------

// What line evaluation needs of one reel: the distribution of each row's symbol and the
// masses a line asks for, all sums of non-negative terms.
struct LineStats {
  std::array<std::array<Real, kSymbols>, kRows> q{};
  std::array<Real, kRows> wild{};     // the row shows a wild
  std::array<Real, kRows> wildMul{};  // E[multiplier of the row's wild; 0 without one]
  // The row shows neither a wild nor σ, by σ (for a wild σ: the row shows no wild).
  std::array<std::array<Real, kSymbols>, kRows> other{};
};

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

// Pay of each line symbol and length, and which symbols can pay at all.
struct PayTable {
  std::array<std::array<int64_t, 6>, kSymbols> odds{};  // [symbol][count]
  std::array<bool, kSymbols> pays{};  // a line of this symbol can pay (never the scatter)
  Real baseBet = 1;
};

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

// Line wins by symbol and length: [symbol][count - 3].
struct LineBreakdown {
  std::array<std::array<Real, 3>, kSymbols> rtp{};
  std::array<std::array<Real, 3>, kSymbols> hits{};
};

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

// Expected line win, in bets, of a board whose reels are independent with the given
// statistics. For a line symbol σ on reel 1 and reels 2..5 matching with probabilities m,
// the line multiplier is the sum S of the wild multipliers on the matched reels, or 1 when
// there is none: E[mul; alive] = E[S; alive] + P(alive, no wild), each a product over reels.
Real ExpectedWin(const std::vector<std::array<uint8_t, kReels>>& lines, const PayTable& pay,
                 const std::array<const LineStats*, kReels>& r, LineBreakdown* breakdown) {
  Real win = 0;
  for (const auto& line : lines) {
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
  return win / pay.baseBet;
}

// The same expectation split after reel 3, for boards whose reels 1-3 and reels 4-5 vary
// separately: for each line and line symbol, reels 1 to 3 give P(σ on reel 1) times
// (P(reels 2, 3 match), E[S; match], P(match, no wild)), reels 4 and 5 give what each of
// the three is worth in pay, and the expected pay is the inner product.
struct LineSymbol {
  uint8_t line;
  uint8_t sigma;
};

std::vector<LineSymbol> LineSymbols(size_t lines, const PayTable& pay) {
  std::vector<LineSymbol> pairs;
  for (size_t l = 0; l < lines; ++l) {
    for (size_t si = 1; si < kSymbols; ++si) {
      if (pay.pays[si]) pairs.push_back({static_cast<uint8_t>(l), static_cast<uint8_t>(si)});
    }
  }
  return pairs;
}

void LinePrefix(const std::vector<std::array<uint8_t, kReels>>& lines,
                const std::vector<LineSymbol>& pairs, const LineStats& r0, const LineStats& r1,
                const LineStats& r2, Real* out) {
  for (const LineSymbol& ls : pairs) {
    const auto& line = lines[ls.line];
    const Real p0 = r0.q[line[0]][ls.sigma];
    if (p0 == 0) {
      out[0] = out[1] = out[2] = 0;
    } else {
      const Match a = MatchOf(r1, line[1], ls.sigma), b = MatchOf(r2, line[2], ls.sigma);
      out[0] = p0 * (a.m * b.m);
      out[1] = p0 * (a.e * b.m + a.m * b.e);
      out[2] = p0 * (a.n * b.n);
    }
    out += 3;
  }
}

void LineSuffix(const std::vector<std::array<uint8_t, kReels>>& lines,
                const std::vector<LineSymbol>& pairs, const PayTable& pay, const LineStats& r3,
                const LineStats& r4, Real* out) {
  for (const LineSymbol& ls : pairs) {
    const auto& line = lines[ls.line];
    const Match c = MatchOf(r3, line[3], ls.sigma), d = MatchOf(r4, line[4], ls.sigma);
    const auto& odds = pay.odds[ls.sigma];
    const auto o3 = static_cast<Real>(odds[3]), o4 = static_cast<Real>(odds[4]),
               o5 = static_cast<Real>(odds[5]);
    out[0] = o4 * (c.e * d.miss) + o5 * (c.e * d.m + c.m * d.e);
    out[1] = o3 * c.miss + o4 * (c.m * d.miss) + o5 * (c.m * d.m);
    out[2] = o3 * c.miss + o4 * (c.n * d.miss) + o5 * (c.n * d.n);
    out += 3;
  }
}

// ---- The base spin's win distribution ------------------------------------------------------

// The lines of a board still undecided after some reels: the symbol of each row of reel 1
// that starts a live line, and each live line with the sum of its wild multipliers so far.
struct LiveLines {
  std::array<uint8_t, kRows> sigma{};
  std::vector<std::pair<uint8_t, uint16_t>> lines;  // (line index, multiplier sum)

  std::string Key() const {
    std::string k(kRows + 3 * lines.size(), '\0');
    char* p = k.data();
    for (uint8_t s : sigma) *p++ = static_cast<char>(s);
    for (const auto& [line, mul] : lines) {
      *p++ = static_cast<char>(line);
      std::memcpy(p, &mul, sizeof mul);
      p += sizeof mul;
    }
    return k;
  }

  static LiveLines FromKey(const std::string& k) {
    LiveLines s;
    const char* p = k.data();
    for (uint8_t& v : s.sigma) v = static_cast<uint8_t>(*p++);
    s.lines.resize((k.size() - kRows) / 3);
    for (auto& [line, mul] : s.lines) {
      line = static_cast<uint8_t>(*p++);
      std::memcpy(&mul, p, sizeof mul);
      p += sizeof mul;
    }
    return s;
  }
};

struct WinDistribution {
  std::vector<std::pair<int64_t, Real>> pays;  // (pay units, probability), ascending
  Real awardWithoutWin = 0;                    // no line pays and the board awards
};

int64_t LineMul(uint16_t sum) { return sum == 0 ? 1 : sum; }

// What a reel's column does to the live lines: `to` gets the lines still live, `paid` the
// pay of the lines it ends (pay-table value times multiplier).
void Advance(const PlayTables& t, const PayTable& pay, const PreparedMode& mode,
             const LiveLines& from, size_t x, Column column, LiveLines& to, int64_t& paid) {
  to.sigma = {};
  to.lines.clear();
  paid = 0;
  for (auto [line, mul] : from.lines) {
    const auto& rows = t.paylines[line];
    const int64_t sigma = from.sigma[rows[0]];
    const int64_t c = SymbolAt(column, rows[x]);
    if (isWild(c) || c == sigma) {
      if (isWild(c)) mul = static_cast<uint16_t>(mul + getWildMul(c, mode));
      if (x + 1 < kReels) {
        to.lines.emplace_back(line, mul);
        to.sigma[rows[0]] = static_cast<uint8_t>(sigma);
      } else {
        paid += pay.odds[static_cast<size_t>(sigma)][kReels] * LineMul(mul);
      }
    } else if (x >= 3) {
      paid += pay.odds[static_cast<size_t>(sigma)][x] * LineMul(mul);
    }
  }
}

// The columns of one reel that act alike on a set of live lines: the same lines stay live
// with the same multipliers (`next`, empty when none does), with the same pay and scatters.
struct Outcome {
  std::string next;
  int64_t paid;
  int64_t scatters;
  Real p;
};

// The exact distribution of a strips board's line pay (pay-table units times multipliers;
// divide by BaseBet for bets), with the joint probability of no pay and an award. Walks
// the reels left to right, keeping for each set of live lines the distribution of (pay so
// far, scatters so far); a reel's effect on a set of live lines is worked out once.
bool BoardWinDistribution(const PlayTables& t, const PayTable& pay,
                          const std::array<ColumnDist, kReels>& reels, const PreparedMode& mode,
                          Budget& budget, uint64_t max_states, WinDistribution& out) {
  const auto cap = static_cast<int64_t>(std::clamp<int64_t>(t.scatterMin, 0, kMaxScatters + 1));
  // Pay and capped scatters in one number: pay * 32 + scatters.
  auto pack = [](int64_t units, int64_t scatters) { return units * 32 + scatters; };
  // tail[x]: the scatters of reels x..5, capped. A board whose lines are all decided before
  // reel x only needs these.
  using Capped = std::array<Real, kMaxScatters + 2>;
  std::array<Capped, kReels + 1> tail{};
  tail[kReels][0] = 1;
  for (size_t x = kReels; x-- > 0;) {
    for (const Weighted& w : reels[x]) {
      for (int64_t n = 0; n <= cap; ++n) {
        if (tail[x + 1][static_cast<size_t>(n)] == 0) continue;
        tail[x][static_cast<size_t>(std::min(cap, n + ScattersIn(w.column)))] +=
            w.p * tail[x + 1][static_cast<size_t>(n)];
      }
    }
  }
  std::unordered_map<int64_t, Capped> ended;  // boards whose lines are all decided: pay -> scatters
  auto end_board = [&](int64_t units, int64_t scatters, Real p, size_t from_reel) {
    Capped& c = ended[units];
    for (int64_t n = 0; n <= cap; ++n) {
      if (tail[from_reel][static_cast<size_t>(n)] != 0)
        c[static_cast<size_t>(std::min(cap, scatters + n))] +=
            p * tail[from_reel][static_cast<size_t>(n)];
    }
  };
  using PayScatters = std::unordered_map<int64_t, Real>;
  std::unordered_map<std::string, PayScatters> states;
  for (const Weighted& w : reels[0]) {
    LiveLines s;
    for (size_t l = 0; l < t.paylines.size(); ++l) {
      const int64_t sigma = SymbolAt(w.column, t.paylines[l][0]);
      if (!pay.pays[static_cast<size_t>(sigma)]) continue;
      s.sigma[t.paylines[l][0]] = static_cast<uint8_t>(sigma);
      s.lines.emplace_back(static_cast<uint8_t>(l), 0);
    }
    const int64_t scatters = std::min<int64_t>(cap, ScattersIn(w.column));
    if (s.lines.empty()) {
      end_board(0, scatters, w.p, 1);
    } else {
      states[s.Key()][pack(0, scatters)] += w.p;
    }
  }
  for (size_t x = 1; x < kReels && !states.empty(); ++x) {
    std::unordered_map<std::string, PayScatters> next;
    size_t entries = 0;
    LiveLines to;
    for (const auto& [key, dist] : states) {
      const LiveLines from = LiveLines::FromKey(key);
      if (!budget.Spend(reels[x].size() * (from.lines.size() + dist.size() + 4))) return false;
      // Columns that leave the same lines live with the same pay and scatters act alike.
      std::vector<Outcome> outcomes;
      for (const Weighted& w : reels[x]) {
        int64_t paid = 0;
        Advance(t, pay, mode, from, x, w.column, to, paid);
        std::string next_key = to.lines.empty() ? std::string() : to.Key();
        const int64_t scatters = ScattersIn(w.column);
        auto same = std::find_if(outcomes.begin(), outcomes.end(), [&](const Outcome& o) {
          return o.paid == paid && o.scatters == scatters && o.next == next_key;
        });
        if (same == outcomes.end()) {
          outcomes.push_back({std::move(next_key), paid, scatters, w.p});
        } else {
          same->p += w.p;
        }
      }
      for (const auto& [to_key, paid, scatters, q] : outcomes) {
        PayScatters* target = to_key.empty() ? nullptr : &next[to_key];
        for (const auto& [packed, p] : dist) {
          const int64_t units = packed / 32 + paid;
          const int64_t n = std::min(cap, packed % 32 + scatters);
          if (target == nullptr) {
            end_board(units, n, p * q, x + 1);
          } else {
            (*target)[pack(units, n)] += p * q;
          }
        }
      }
    }
    for (const auto& [key, dist] : next) entries += dist.size();
    if (entries > max_states) return false;
    states = std::move(next);
  }
  std::vector<std::pair<int64_t, Capped>> sorted(ended.begin(), ended.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [units, by_scatters] : sorted) {
    Real p = 0;
    for (int64_t n = 0; n <= cap; ++n) p += by_scatters[static_cast<size_t>(n)];
    out.pays.emplace_back(units, p);
    if (units == 0) {
      for (int64_t n = std::max<int64_t>(0, t.scatterMin); n <= cap; ++n)
        out.awardWithoutWin += by_scatters[static_cast<size_t>(n)];
    }
  }
  return true;
}

size_t BandOfPay(int64_t pay_units, Real base_bet) {
  if (pay_units <= 0) return 0;
  size_t band = 1;
  while (band < kBandEdges.size() &&
         static_cast<Real>(pay_units) >= static_cast<Real>(kBandEdges[band]) * base_bet)
    ++band;
  return band;
}

// ---- Free spins: the boards of one reel and its sticky wilds -------------------------------

// How a free spin's board is made: from the free strips, or a no-win board whose reel 1, 3
// or 5 lost its scatters.
enum BoardKind : size_t { kStrips = 0, kNoWinReel1, kNoWinReel3, kNoWinReel5 };
constexpr size_t kBoardKinds = 4;

// One reel during a free game: its reachable sticky states and, for each kind of board and
// each state, the columns of the final board (sticky wilds laid over the new column).
struct ReelChain {
  std::vector<Sticky> states;  // states[0] holds no sticky wild
  std::array<int32_t, kStickyCodes> index{};
  std::array<std::vector<ColumnDist>, kBoardKinds> finals;
  std::array<std::vector<LineStats>, kBoardKinds> stats;
  // State transitions: [0] strips board, [1] no-win board (the same for every cleared reel).
  std::array<std::vector<std::vector<std::pair<int32_t, Real>>>, 2> moves;
  bool noWinAddsWilds = false;  // a no-win board can land a wild on this reel
};

struct FreeSources {
  std::array<ColumnDist, kReels> strips;   // free strips
  std::array<ColumnDist, kReels> base;     // base strips (no-win boards)
  std::array<ColumnDist, kReels> cleared;  // base strips with the scatters replaced
};

ColumnDist SourceOf(const FreeSources& src, size_t reel, BoardKind kind) {
  if (kind == kStrips) return src.strips[reel];
  if (reel == 1 || reel == 2) return {{kDeadColumn, 1}};
  const bool cleared = (reel == 0 && kind == kNoWinReel1) || (reel == 4 && kind == kNoWinReel5);
  return cleared ? src.cleared[reel] : src.base[reel];
}

bool HasWild(const ColumnDist& d) {
  return std::any_of(d.begin(), d.end(), [](const Weighted& w) { return WildsOf(w.column) != 0; });
}

ReelChain BuildChain(const FreeSources& src, size_t reel, bool strips_used, bool no_win_used,
                     const PreparedMode& free_mode) {
  ReelChain chain;
  chain.index.fill(-1);
  std::array<ColumnDist, kBoardKinds> source;
  for (size_t k = 0; k < kBoardKinds; ++k)
    source[k] = SourceOf(src, reel, static_cast<BoardKind>(k));
  chain.noWinAddsWilds = HasWild(source[kNoWinReel1]);
  chain.states.push_back(0);
  chain.index[0] = 0;
  for (size_t i = 0; i < chain.states.size(); ++i) {
    const Sticky s = chain.states[i];
    for (size_t k = 0; k < kBoardKinds; ++k) {
      ColumnDist finals;
      for (const Weighted& w : source[k]) finals.push_back({Overlay(s, w.column), w.p});
      chain.finals[k].push_back(Merge(finals));
      chain.stats[k].push_back(StatsOf(chain.finals[k].back(), free_mode));
    }
    for (size_t m = 0; m < 2; ++m) {
      const bool used = m == 0 ? strips_used : no_win_used;
      std::vector<std::pair<int32_t, Real>> moves;
      if (used) {
        std::array<int32_t, kStickyCodes> slot;
        slot.fill(-1);
        for (const Weighted& w : chain.finals[m == 0 ? kStrips : kNoWinReel1][i]) {
          const Sticky to = WildsOf(w.column);
          if (chain.index[to] < 0) {
            chain.index[to] = static_cast<int32_t>(chain.states.size());
            chain.states.push_back(to);
          }
          if (slot[to] < 0) {
            slot[to] = static_cast<int32_t>(moves.size());
            moves.emplace_back(chain.index[to], 0);
          }
          moves[static_cast<size_t>(slot[to])].second += w.p;
        }
      }
      chain.moves[m].push_back(std::move(moves));
    }
  }
  return chain;
}

using Dist = std::vector<Real>;

Dist Step(const Dist& mu, const std::vector<std::vector<std::pair<int32_t, Real>>>& moves) {
  Dist next(mu.size(), 0);
  for (size_t s = 0; s < mu.size(); ++s) {
    if (mu[s] == 0) continue;
    for (const auto& [to, p] : moves[s]) next[static_cast<size_t>(to)] += mu[s] * p;
  }
  return next;
}

// Both kinds of board in one step: strips with probability `strips`, no-win otherwise.
Dist MixedStep(const ReelChain& c, const Dist& mu, Real strips, Real no_win) {
  Dist next(mu.size(), 0);
  for (size_t s = 0; s < mu.size(); ++s) {
    if (mu[s] == 0) continue;
    if (strips > 0) {
      for (const auto& [to, p] : c.moves[0][s])
        next[static_cast<size_t>(to)] += mu[s] * (strips * p);
    }
    if (no_win > 0) {
      for (const auto& [to, p] : c.moves[1][s])
        next[static_cast<size_t>(to)] += mu[s] * (no_win * p);
    }
  }
  return next;
}

LineStats Mixture(const ReelChain& c, BoardKind kind, const Dist& mu, const PreparedMode& mode) {
  LineStats s;
  for (size_t i = 0; i < mu.size(); ++i) {
    if (mu[i] != 0) AddStats(s, c.stats[kind][i], mu[i]);
  }
  Finish(s, mode);
  return s;
}

// The probabilities of the kinds of board of a free spin.
struct KindOdds {
  std::array<Real, kBoardKinds> p{};
  Real strips = 0, noWin = 0;
};

// ---- The free game -------------------------------------------------------------------------

struct FreeModel {
  const PlayTables* t = nullptr;
  const PreparedMode* mode = nullptr;
  PayTable pay;
  KindOdds odds;
  std::array<ReelChain, kReels> chains;
  size_t maxLength = 0;
};

// Expected win of free spins 1..maxLength when the free spins' boards all come from one
// kind of source (hit rate 0 or 1): every reel then follows its own chain.
void SpinWinsIndependent(const FreeModel& f, std::vector<Real>& spin_win) {
  const size_t used = f.odds.strips > 0 ? 0 : 1;
  std::array<Dist, kReels> mu;
  for (size_t x = 0; x < kReels; ++x) {
    mu[x].assign(f.chains[x].states.size(), 0);
    mu[x][0] = 1;
  }
  for (size_t k = 0; k < f.maxLength; ++k) {
    Real expected = 0;
    for (size_t kind = 0; kind < kBoardKinds; ++kind) {
      if (f.odds.p[kind] == 0) continue;
      std::array<LineStats, kReels> stats;
      std::array<const LineStats*, kReels> ptr{};
      for (size_t x = 0; x < kReels; ++x) {
        stats[x] = Mixture(f.chains[x], static_cast<BoardKind>(kind), mu[x], *f.mode);
        ptr[x] = &stats[x];
      }
      expected += f.odds.p[kind] * ExpectedWin(f.t->paylines, f.pay, ptr, nullptr);
    }
    spin_win[k] = expected;
    for (size_t x = 0; x < kReels; ++x) mu[x] = Step(mu[x], f.chains[x].moves[used]);
  }
}

// Applies one per-reel transition to each reel of a dense joint distribution over the
// reels `reels` (dims their state counts), scaled by `factor`, adding into `out`.
void ApplyJoint(const FreeModel& f, const std::vector<size_t>& reels, size_t move,
                const std::vector<size_t>& dims, const Real* in, Real factor, Real* out) {
  size_t size = 1;
  for (size_t d : dims) size *= d;
  std::vector<Real> cur(in, in + size), next(size);
  size_t stride = size;
  for (size_t m = 0; m < reels.size(); ++m) {
    stride /= dims[m];
    std::fill(next.begin(), next.end(), 0);
    const auto& moves = f.chains[reels[m]].moves[move];
    for (size_t i = 0; i < size; ++i) {
      if (cur[i] == 0) continue;
      const size_t s = (i / stride) % dims[m];
      const size_t others = i - s * stride;  // the same index with this reel's state 0
      for (const auto& [to, p] : moves[s])
        next[others + static_cast<size_t>(to) * stride] += cur[i] * p;
    }
    std::swap(cur, next);
  }
  for (size_t i = 0; i < size; ++i) out[i] += factor * cur[i];
}

// Expected win of free spins 1..maxLength when a free spin's board may come from either
// source. The hit draw is shared by all reels, so the reels are independent only given the
// sequence of draws. Reels that a no-win board never changes depend on that sequence only
// through a, the number of strips boards so far; the others ("ordered" reels) are followed
// jointly with a.
bool SpinWinsCoupled(const FreeModel& f, const ParOptions& options, Budget& budget,
                     std::vector<Real>& spin_win, uint64_t& joint_states, std::string& why) {
  std::vector<size_t> ordered, counted;
  std::vector<size_t> dims;
  size_t joint = 1;
  for (size_t x = 0; x < kReels; ++x) {
    if (f.chains[x].noWinAddsWilds) {
      ordered.push_back(x);
      dims.push_back(f.chains[x].states.size());
      joint *= f.chains[x].states.size();
    } else {
      counted.push_back(x);
    }
  }
  const size_t n = f.maxLength;
  joint_states = static_cast<uint64_t>(joint) * n;
  // The expected win given (a, ordered states) does not depend on the spin. It is the sum
  // over the kinds of board of inner products (LinePrefix . LineSuffix): the prefixes vary
  // with a and reel 1's state, the suffixes with the states of reels 4 and 5 (and with a
  // when one of them is counted).
  const std::vector<LineSymbol> pairs = LineSymbols(f.t->paylines.size(), f.pay);
  const size_t width = 3 * pairs.size();
  std::array<bool, kReels> is_ordered{};
  for (size_t x : ordered) is_ordered[x] = true;
  const size_t n0 = is_ordered[0] ? f.chains[0].states.size() : 1;
  const size_t n3 = is_ordered[3] ? f.chains[3].states.size() : 1;
  const size_t n4 = is_ordered[4] ? f.chains[4].states.size() : 1;
  const bool suffix_needs_a = !is_ordered[3] || !is_ordered[4];
  // Chunks of a whose prefixes (and counted statistics) fit in about 64 MiB.
  const size_t per_a =
      n0 * kBoardKinds * width * sizeof(Real) + kReels * kBoardKinds * sizeof(LineStats);
  const size_t chunk = std::max<size_t>(1, (size_t{64} << 20) / per_a);
  const uint64_t chunks = (n + chunk - 1) / chunk;
  const uint64_t suffixes = (suffix_needs_a ? n : chunks) * n3 * n4;
  const uint64_t work = joint_states * (kBoardKinds * width + 64) +
                        (suffixes + n * n0) * kBoardKinds * pairs.size() * 24;
  if (joint_states > options.states || !budget.Spend(work)) {
    why = "the hit rate of free spins lies between 0 and 1, so the no-win boards couple reels " +
          [&] {
            std::string r;
            for (size_t x : ordered) r += (r.empty() ? "" : ", ") + std::to_string(x + 1);
            return r;
          }() +
          " through their sticky wilds: " + std::to_string(joint_states) +
          " joint states (free spins x sticky states) are too many";
    return false;
  }
  std::vector<Real> win(n * joint, 0);
  std::array<Dist, kReels> mu;
  for (size_t x : counted) {
    mu[x].assign(f.chains[x].states.size(), 0);
    mu[x][0] = 1;
  }
  for (size_t a0 = 0; a0 < n; a0 += chunk) {
    const size_t c = std::min(chunk, n - a0);
    // Statistics of the counted reels after a0 + i strips boards.
    std::vector<std::array<std::array<LineStats, kBoardKinds>, kReels>> counted_stats(c);
    for (size_t i = 0; i < c; ++i) {
      for (size_t x : counted) {
        for (size_t kind = 0; kind < kBoardKinds; ++kind)
          counted_stats[i][x][kind] =
              Mixture(f.chains[x], static_cast<BoardKind>(kind), mu[x], *f.mode);
        mu[x] = Step(mu[x], f.chains[x].moves[0]);
      }
    }
    auto reel = [&](size_t x, size_t i, size_t state, size_t kind) -> const LineStats& {
      return is_ordered[x] ? f.chains[x].stats[kind][state] : counted_stats[i][x][kind];
    };
    std::vector<Real> prefix(c * n0 * kBoardKinds * width, 0);
    for (size_t i = 0; i < c; ++i) {
      for (size_t s0 = 0; s0 < n0; ++s0) {
        for (size_t kind = 0; kind < kBoardKinds; ++kind) {
          if (f.odds.p[kind] == 0) continue;
          LinePrefix(f.t->paylines, pairs, reel(0, i, s0, kind), reel(1, i, 0, kind),
                     reel(2, i, 0, kind), &prefix[((i * n0 + s0) * kBoardKinds + kind) * width]);
        }
      }
    }
    std::vector<Real> suffix(kBoardKinds * width, 0);
    auto fill_suffix = [&](size_t i, size_t s3, size_t s4) {
      for (size_t kind = 0; kind < kBoardKinds; ++kind) {
        if (f.odds.p[kind] != 0)
          LineSuffix(f.t->paylines, pairs, f.pay, reel(3, i, s3, kind), reel(4, i, s4, kind),
                     &suffix[kind * width]);
      }
    };
    for (size_t s3 = 0; s3 < n3; ++s3) {
      for (size_t s4 = 0; s4 < n4; ++s4) {
        if (!suffix_needs_a) fill_suffix(0, s3, s4);
        for (size_t i = 0; i < c; ++i) {
          if (suffix_needs_a) fill_suffix(i, s3, s4);
          for (size_t s0 = 0; s0 < n0; ++s0) {
            size_t j = is_ordered[0] ? s0 : 0;
            if (is_ordered[3]) j = j * n3 + s3;
            if (is_ordered[4]) j = j * n4 + s4;
            Real total = 0;
            for (size_t kind = 0; kind < kBoardKinds; ++kind) {
              if (f.odds.p[kind] == 0) continue;
              const Real* v = &prefix[((i * n0 + s0) * kBoardKinds + kind) * width];
              const Real* g = &suffix[kind * width];
              Real dot = 0;
              for (size_t k = 0; k < width; ++k) dot += v[k] * g[k];
              total += f.odds.p[kind] * dot;
            }
            win[(a0 + i) * joint + j] = total / f.pay.baseBet;
          }
        }
      }
    }
  }
  std::vector<Real> cur(n * joint, 0), next(n * joint, 0);
  cur[0] = 1;
  for (size_t k = 0; k < n; ++k) {
    Real e = 0;
    for (size_t a = 0; a <= k; ++a) {
      for (size_t j = 0; j < joint; ++j) {
        const Real p = cur[a * joint + j];
        if (p != 0) e += p * win[a * joint + j];
      }
    }
    spin_win[k] = e;
    if (k + 1 == n) break;
    std::fill(next.begin(), next.end(), 0);
    for (size_t a = 0; a <= k; ++a) {
      const Real* slice = &cur[a * joint];
      if (a + 1 < n) ApplyJoint(f, ordered, 0, dims, slice, f.odds.strips, &next[(a + 1) * joint]);
      ApplyJoint(f, ordered, 1, dims, slice, f.odds.noWin, &next[a * joint]);
    }
    std::swap(cur, next);
  }
  return true;
}

// ---- Free games that win nothing -----------------------------------------------------------

using LineMask = std::array<uint64_t, 2>;

bool Has(const LineMask& m, size_t l) { return (m[l / 64] >> (l % 64)) & 1U; }
void Put(LineMask& m, size_t l) { m[l / 64] |= uint64_t{1} << (l % 64); }

// What is known of a board's lines before reel x: the paying line symbol of each row of
// reel 1 (0 for none, 4 bits a row) and the live lines (matched on every reel so far).
// Each distinct one gets a number, so that the steps of a reel are found by indexing.
struct LineContext {
  uint16_t sigma = 0;
  LineMask live{};
  bool operator<(const LineContext& o) const {
    return sigma != o.sigma ? sigma < o.sigma : live < o.live;
  }
};

// One outcome of a reel's final column for a line context: the reel's sticky state after
// the spin and the context for the next reel, or (next < 0) a board that pays: a line
// ended with a pay, or a paying line is still live after the last deciding reel.
struct ZeroStep {
  int32_t next = -1;
  int32_t context = 0;
  Real p = 0;
};

// How many reels decide whether a line pays: 3 when every symbol pays for all of 3, 4 and 5
// in a row or for none, 4 when the fourth reel is needed, else 5.
size_t DecidingReels(const PayTable& pay) {
  size_t depth = 2;
  for (int64_t s = 1; s < kSymbols; ++s) {
    if (!pay.pays[static_cast<size_t>(s)]) continue;
    const auto& o = pay.odds[static_cast<size_t>(s)];
    const bool p3 = o[3] > 0, p4 = o[4] > 0, p5 = o[5] > 0;
    if (p3 && p4 && p5) continue;
    depth = std::max(depth, (p4 == p5) ? size_t{3} : size_t{4});
  }
  return depth;  // index of the last deciding reel
}

class ZeroChain {
 public:
  ZeroChain(const FreeModel& f, size_t last) : f_(f), last_(last) {
    // A no-win board that clears reel 5 looks, on the reels followed here, like one that
    // clears reel 3 unless reel 5 is among them.
    for (size_t kind = 0; kind < kBoardKinds; ++kind) {
      Real p = f.odds.p[kind];
      if (kind == kNoWinReel3 && last_ < 4) p += f.odds.p[kNoWinReel5];
      if (kind == kNoWinReel5 && last_ < 4) continue;
      if (p > 0) kinds_.emplace_back(static_cast<BoardKind>(kind), p);
    }
  }

  // P(the first n free spins win nothing) for n = 0..maxLength, and the probability that
  // spin n is the first that wins (index n - 1).
  bool Run(const ParOptions& options, Budget& budget, std::vector<Real>& nothing,
           std::vector<Real>& first_win, std::string& why) {
    size_t joint = 1;
    for (size_t x = 0; x <= last_; ++x) {
      strides_[x] = joint;
      joint *= f_.chains[x].states.size();
    }
    const uint64_t work_estimate = static_cast<uint64_t>(joint) * f_.maxLength;
    if (joint > options.states || !budget.Spend(work_estimate)) {
      why = Infeasible(joint);
      return false;
    }
    std::vector<Real> z(joint, 0), next(joint, 0);
    z[0] = 1;
    nothing.assign(f_.maxLength + 1, 0);
    first_win.assign(f_.maxLength, 0);
    nothing[0] = 1;
    for (size_t k = 0; k < f_.maxLength; ++k) {
      const uint64_t before = budget.left();
      std::fill(next.begin(), next.end(), 0);
      Real pays = 0;
      for (size_t j = 0; j < joint; ++j) {
        if (z[j] == 0) continue;
        for (const auto& [kind, p] : kinds_) {
          if (!Spread(kind, j, z[j] * p, next, pays, budget)) {
            why = Infeasible(joint);
            return false;
          }
        }
      }
      Real left = 0;
      for (Real v : next) left += v;
      nothing[k + 1] = left;
      first_win[k] = pays;
      std::swap(z, next);
      // Stop early when the spins still to come, each costing what this one did, would not
      // fit in what is left.
      const uint64_t spent = before - budget.left();
      if (spent > 0 && budget.left() / spent < f_.maxLength - k - 1) {
        why = Infeasible(joint);
        return false;
      }
    }
    return true;
  }

 private:
  std::string Infeasible(size_t joint) const {
    return "whether a free game wins nothing depends jointly on the sticky wilds of reels 1 to " +
           std::to_string(last_ + 1) + ": " + std::to_string(joint) + " joint states over " +
           std::to_string(f_.maxLength) + " free spins need more work than the limits allow";
  }

  // Spreads the mass p of joint state j over the next states of a board of `kind` that
  // wins nothing; the mass of boards that win goes to `pays`.
  bool Spread(BoardKind kind, size_t j, Real p, std::vector<Real>& next, Real& pays,
              Budget& budget) {
    std::array<size_t, kReels> state{};
    for (size_t x = 0; x <= last_; ++x) state[x] = (j / strides_[x]) % f_.chains[x].states.size();
    for (const Reel1Group& g : Reel1(kind, state[0])) {
      if (!Walk(kind, 1, g.context, state, p * g.p, g.next * strides_[0], next, pays, budget))
        return false;
    }
    return true;
  }

  bool Walk(BoardKind kind, size_t x, int32_t context, const std::array<size_t, kReels>& state,
            Real p, size_t index, std::vector<Real>& next, Real& pays, Budget& budget) {
    const std::vector<ZeroStep>& steps = Steps(kind, x, context, state[x]);
    if (!budget.Spend(steps.size())) return false;
    for (const ZeroStep& s : steps) {
      if (s.next < 0) {
        pays += p * s.p;
        continue;
      }
      const size_t to = index + static_cast<size_t>(s.next) * strides_[x];
      if (x == last_) {
        next[to] += p * s.p;
      } else if (!Walk(kind, x + 1, s.context, state, p * s.p, to, next, pays, budget)) {
        return false;
      }
    }
    return true;
  }

  struct Reel1Group {
    int32_t context;
    size_t next;
    Real p;
  };

  int32_t ContextId(const LineContext& c) {
    auto [it, fresh] = context_ids_.try_emplace(c, static_cast<int32_t>(contexts_.size()));
    if (fresh) contexts_.push_back(c);
    return it->second;
  }

  const std::vector<Reel1Group>& Reel1(BoardKind kind, size_t state) {
    auto& cache = reel1_[kind];
    if (cache.empty()) cache.resize(f_.chains[0].states.size());
    auto& groups = cache[state];
    if (!groups.empty()) return groups;
    std::map<std::pair<int32_t, int32_t>, size_t> slot;
    for (const Weighted& w : f_.chains[0].finals[kind][state]) {
      LineContext c;
      for (size_t l = 0; l < f_.t->paylines.size(); ++l) {
        const size_t y = f_.t->paylines[l][0];
        const int64_t s = SymbolAt(w.column, y);
        if (!f_.pay.pays[static_cast<size_t>(s)]) continue;
        c.sigma = static_cast<uint16_t>(c.sigma | s << (4 * y));
        Put(c.live, l);
      }
      const int32_t context = ContextId(c);
      const int32_t to = f_.chains[0].index[WildsOf(w.column)];
      auto [it, fresh] = slot.try_emplace({context, to}, groups.size());
      if (fresh) groups.push_back({context, static_cast<size_t>(to), 0});
      groups[it->second].p += w.p;
    }
    return groups;
  }

  // The steps of reel x for a line context and the reel's sticky state, built once.
  const std::vector<ZeroStep>& Steps(BoardKind kind, size_t x, int32_t context, size_t state) {
    auto& by_context = steps_[kind][x];
    if (by_context.size() <= static_cast<size_t>(context)) by_context.resize(contexts_.size());
    auto& by_state = by_context[static_cast<size_t>(context)];
    if (by_state.empty()) by_state.resize(f_.chains[x].states.size());
    auto& cached = by_state[state];
    if (cached.built) return cached.steps;
    const LineContext c = contexts_[static_cast<size_t>(context)];
    ZeroStep paying;
    std::map<std::pair<int32_t, int32_t>, size_t> slot;
    for (const Weighted& w : f_.chains[x].finals[kind][state]) {
      bool pays = false;
      LineContext after{c.sigma, {}};
      for (size_t l = 0; l < f_.t->paylines.size() && !pays; ++l) {
        if (!Has(c.live, l)) continue;
        const auto& rows = f_.t->paylines[l];
        const int64_t s = (c.sigma >> (4 * rows[0])) & 0xF;
        const int64_t v = SymbolAt(w.column, rows[x]);
        if (isWild(v) || v == s) {
          Put(after.live, l);
          if (x == last_ && f_.pay.odds[static_cast<size_t>(s)][last_ + 1] > 0) pays = true;
        } else if (x >= 3 && f_.pay.odds[static_cast<size_t>(s)][x] > 0) {
          pays = true;
        }
      }
      if (pays) {
        paying.p += w.p;
        continue;
      }
      const int32_t to = f_.chains[x].index[WildsOf(w.column)];
      const int32_t next_context = x == last_ ? 0 : ContextId(after);
      auto [it, fresh] = slot.try_emplace({to, next_context}, cached.steps.size());
      if (fresh) cached.steps.push_back({to, next_context, 0});
      cached.steps[it->second].p += w.p;
    }
    if (paying.p > 0) cached.steps.push_back(paying);
    cached.built = true;
    return cached.steps;
  }

  struct StepList {
    bool built = false;
    std::vector<ZeroStep> steps;
  };

  const FreeModel& f_;
  size_t last_;
  std::vector<std::pair<BoardKind, Real>> kinds_;
  std::array<size_t, kReels> strides_{};
  std::array<std::vector<std::vector<Reel1Group>>, kBoardKinds> reel1_;
  std::map<LineContext, int32_t> context_ids_;
  std::vector<LineContext> contexts_;
  // [kind][reel][context][state]
  std::array<std::array<std::vector<std::vector<StepList>>, kReels>, kBoardKinds> steps_;
};

// ---- One run of the whole sheet --------------------------------------------------------------

// P(x < hit) for x uniform on the multiples of 2^-53 in [0, 1), as the engine draws it.
Real StripsProbability(double hit) {
  if (!(hit > 0)) return 0;
  if (hit >= 1) return 1;
  return static_cast<Real>(std::ceil(std::ldexp(hit, 53))) / static_cast<Real>(std::ldexp(1.0, 53));
}

KindOdds OddsOf(Real strips) {
  KindOdds k;
  k.strips = strips;
  k.noWin = 1 - strips;  // exact: strips is a multiple of 2^-53
  k.p[kStrips] = strips;
  for (size_t c = kNoWinReel1; c < kBoardKinds; ++c) k.p[c] = k.noWin / 3;
  return k;
}

// The distribution of the nine-draw award.
std::vector<Real> AwardDistribution(const PreparedSet& set) {
  int64_t max_key = 0;
  for (const auto& [spins, weight] : set.award) max_key = std::max(max_key, spins);
  std::vector<Real> total(1, 1);
  for (int d = 0; d < kAwardDraws; ++d) {
    std::vector<Real> next(total.size() + static_cast<size_t>(max_key), 0);
    for (size_t n = 0; n < total.size(); ++n) {
      if (total[n] == 0) continue;
      for (const auto& [spins, weight] : set.award) {
        if (weight == 0) continue;
        next[n + static_cast<size_t>(spins)] +=
            total[n] * (static_cast<Real>(weight) / static_cast<Real>(set.awardTotal));
      }
    }
    total = std::move(next);
  }
  while (total.size() > 1 && total.back() == 0) total.pop_back();
  return total;
}

// Scatters of a no-win board (the reel `cleared` loses its), and of a purchase board (a
// scatter added on each of reels 1, 3 and 5 that has none).
std::vector<Real> NoWinScatters(const std::array<ScatterDist, kReels>& base, bool purchase) {
  std::vector<Real> total(kMaxScatters + 1, 0);
  for (size_t cleared : {size_t{0}, size_t{2}, size_t{4}}) {
    std::array<ScatterDist, kReels> reels = base;
    reels[cleared] = ScatterDist{1, 0, 0, 0};
    if (purchase) {
      for (size_t x : {size_t{0}, size_t{2}, size_t{4}}) {
        reels[x][1] += reels[x][0];
        reels[x][0] = 0;
      }
    }
    const std::vector<Real> d = ConvolveScatters(reels);
    for (size_t n = 0; n < d.size(); ++n) total[n] += d[n] / 3;
  }
  return total;
}

struct RunResult {
  ParSheet sheet;
  std::vector<std::string> infeasible;
};

void BaseSpin(const PlayTables& t, const PayTable& pay, const ParOptions& options, Budget& budget,
              const std::array<ColumnDist, kReels>& normal, RunResult& r) {
  const PreparedSet& set = t.sets[0];
  ParBaseSpin& b = r.sheet.base;
  b.stripsProbability = StripsProbability(set.normal.hit);
  const Real no_win = 1 - b.stripsProbability;

  std::array<LineStats, kReels> stats;
  std::array<const LineStats*, kReels> ptr{};
  std::array<ScatterDist, kReels> scatters;
  for (size_t x = 0; x < kReels; ++x) {
    stats[x] = StatsOf(normal[x], set.normal);
    ptr[x] = &stats[x];
    scatters[x] = ScattersOf(normal[x]);
  }
  LineBreakdown breakdown;
  b.rtp = b.stripsProbability * ExpectedWin(t.paylines, pay, ptr, &breakdown);
  for (int64_t s = 1; s < kSymbols; ++s) {
    for (int32_t c = 3; c <= kReels; ++c) {
      if (pay.odds[static_cast<size_t>(s)][static_cast<size_t>(c)] == 0 ||
          !pay.pays[static_cast<size_t>(s)])
        continue;
      b.lines.push_back(
          {s, c,
           b.stripsProbability * breakdown.rtp[static_cast<size_t>(s)][static_cast<size_t>(c - 3)],
           b.stripsProbability *
               breakdown.hits[static_cast<size_t>(s)][static_cast<size_t>(c - 3)]});
    }
  }

  const std::vector<Real> strips_scatters = ConvolveScatters(scatters);
  const std::vector<Real> no_win_scatters = NoWinScatters(scatters, false);
  b.scatterCount.assign(kMaxScatters + 1, 0);
  for (size_t n = 0; n <= kMaxScatters; ++n)
    b.scatterCount[n] = b.stripsProbability * strips_scatters[n] + no_win * no_win_scatters[n];
  b.freeGameProbability = AtLeast(b.scatterCount, t.scatterMin);

  WinDistribution dist;
  if (!BoardWinDistribution(t, pay, normal, set.normal, budget, options.states, dist)) {
    r.infeasible.push_back(
        "base spin: the distribution of a board's line win (hit frequency, variance, largest "
        "win) needs more line states than the limits allow");
    return;
  }
  b.bands.fill(0);
  b.bands[0] = no_win;
  for (const auto& [units, p] : dist.pays) {
    const Real win = static_cast<Real>(units) / pay.baseBet;
    const Real q = b.stripsProbability * p;
    b.secondMoment += q * (win * win);
    if (units > 0) b.hitFrequency += q;
    b.bands[BandOfPay(units, pay.baseBet)] += q;
  }
  if (!dist.pays.empty() && b.stripsProbability > 0) {
    b.maxWin = static_cast<Real>(dist.pays.back().first) / pay.baseBet;
    b.maxWinProbability = b.stripsProbability * dist.pays.back().second;
  }
  b.freeGameWithoutLineWin =
      b.stripsProbability * dist.awardWithoutWin + no_win * AtLeast(no_win_scatters, t.scatterMin);
}

void FreeGame(const PlayTables& t, const PayTable& pay, const ParOptions& options, Budget& budget,
              const std::array<ColumnDist, kReels>& normal, RunResult& r) {
  const PreparedSet& set = t.sets[0];
  ParFreeGame& g = r.sheet.free;
  FreeModel f;
  f.t = &t;
  f.mode = &set.free;
  f.pay = pay;
  g.stripsProbability = StripsProbability(set.free.hit);
  f.odds = OddsOf(g.stripsProbability);

  g.lengthProbability = AwardDistribution(set);
  f.maxLength = g.lengthProbability.size() - 1;
  for (size_t n = 0; n < g.lengthProbability.size(); ++n)
    g.meanLength += static_cast<Real>(n) * g.lengthProbability[n];

  FreeSources src;
  for (size_t x = 0; x < kReels; ++x) {
    src.strips[x] = ModeColumns(set.free, x);
    src.base[x] = normal[x];
    src.cleared[x] = WithoutScatters(normal[x]);
  }
  for (size_t x = 0; x < kReels; ++x)
    f.chains[x] = BuildChain(src, x, f.odds.strips > 0, f.odds.noWin > 0, set.free);

  g.spinWin.assign(f.maxLength, 0);
  bool wins_ok = true;
  if (f.odds.strips == 0 || f.odds.noWin == 0) {
    SpinWinsIndependent(f, g.spinWin);
  } else {
    std::string why;
    wins_ok = SpinWinsCoupled(f, options, budget, g.spinWin, r.sheet.jointStates, why);
    if (!wins_ok) r.infeasible.push_back("free game expected wins: " + why);
  }
  if (wins_ok) {
    g.winByLength.assign(f.maxLength + 1, 0);
    for (size_t n = 1; n <= f.maxLength; ++n)
      g.winByLength[n] = g.winByLength[n - 1] + g.spinWin[n - 1];
    for (size_t n = 0; n <= f.maxLength; ++n)
      g.meanWin += g.lengthProbability[n] * g.winByLength[n];
  }

  std::array<Dist, kReels> mu;
  for (size_t x = 0; x < kReels; ++x) {
    mu[x].assign(f.chains[x].states.size(), 0);
    mu[x][0] = 1;
  }
  g.stickyByLength.assign(f.maxLength + 1, 0);
  for (size_t n = 0; n <= f.maxLength; ++n) {
    for (size_t x = 0; x < kReels; ++x) {
      for (size_t s = 0; s < mu[x].size(); ++s)
        g.stickyByLength[n] += mu[x][s] * static_cast<Real>(StickyCount(f.chains[x].states[s]));
      mu[x] = MixedStep(f.chains[x], mu[x], f.odds.strips, f.odds.noWin);
    }
    g.meanStickyWilds += g.lengthProbability[n] * g.stickyByLength[n];
  }

  const size_t last = DecidingReels(pay);
  r.sheet.nothingWonDepth = static_cast<int32_t>(last + 1);
  ZeroChain chain(f, last);
  std::vector<Real> first_win;
  std::string why;
  if (!chain.Run(options, budget, g.nothingWonByLength, first_win, why)) {
    r.infeasible.push_back("probability that a free game wins nothing (hit frequencies): " + why);
    return;
  }
  // P(the game wins something) as a sum of non-negative terms: the spin that first wins.
  Real wins_something = 0;
  Real won_by = 0;
  for (size_t n = 0; n <= f.maxLength; ++n) {
    if (n > 0) won_by += first_win[n - 1];
    g.nothingWonProbability += g.lengthProbability[n] * g.nothingWonByLength[n];
    wins_something += g.lengthProbability[n] * won_by;
  }
  ParSheet& s = r.sheet;
  s.hitFrequency = s.base.hitFrequency + s.base.freeGameWithoutLineWin * wins_something;
  s.buy.hitFrequency = s.buy.freeGameProbability * wins_something;
}

RunResult RunOnce(const PlayTables& t, const ParOptions& options) {
  RunResult r;
  Budget budget(options.work);
  const PayTable pay = MakePayTable(t);
  const PreparedSet& set = t.sets[0];
  std::array<ColumnDist, kReels> normal;
  std::array<ScatterDist, kReels> scatters;
  for (size_t x = 0; x < kReels; ++x) {
    normal[x] = ModeColumns(set.normal, x);
    scatters[x] = ScattersOf(normal[x]);
  }
  ParSheet& s = r.sheet;
  s.buy.scatterCount = NoWinScatters(scatters, true);
  s.buy.freeGameProbability = AtLeast(s.buy.scatterCount, t.scatterMin);

  BaseSpin(t, pay, options, budget, normal, r);
  FreeGame(t, pay, options, budget, normal, r);

  s.baseRtp = s.base.rtp;
  s.baseHitFrequency = s.base.hitFrequency;
  s.freeGameProbability = s.base.freeGameProbability;
  s.meanFreeSpins = s.free.meanLength;
  s.meanFreeGameWin = s.free.meanWin;
  s.freeRtp = s.freeGameProbability * s.free.meanWin;
  s.paidRtp = s.baseRtp + s.freeRtp;
  s.buy.rtp = s.buy.freeGameProbability * s.free.meanWin / kParBuyPrice;
  s.buyRtp = s.buy.rtp;
  return r;
}

// ---- Three runs, one sheet -------------------------------------------------------------------

// Every figure that is a sum of products of non-negative numbers, in a fixed order.
std::vector<Real*> Figures(ParSheet& s) {
  std::vector<Real*> v = {&s.paidRtp,
                          &s.baseRtp,
                          &s.freeRtp,
                          &s.buyRtp,
                          &s.hitFrequency,
                          &s.baseHitFrequency,
                          &s.freeGameProbability,
                          &s.meanFreeSpins,
                          &s.meanFreeGameWin};
  ParBaseSpin& b = s.base;
  for (Real* p : {&b.stripsProbability, &b.rtp, &b.hitFrequency, &b.secondMoment, &b.maxWin,
                  &b.maxWinProbability, &b.freeGameProbability, &b.freeGameWithoutLineWin})
    v.push_back(p);
  for (Real& p : b.scatterCount) v.push_back(&p);
  for (ParLineFigure& l : b.lines) {
    v.push_back(&l.rtp);
    v.push_back(&l.linesPerSpin);
  }
  for (Real& p : b.bands) v.push_back(&p);
  ParFreeGame& g = s.free;
  for (Real* p : {&g.stripsProbability, &g.meanLength, &g.meanWin, &g.meanStickyWilds,
                  &g.nothingWonProbability})
    v.push_back(p);
  for (auto* list : {&g.lengthProbability, &g.spinWin, &g.winByLength, &g.stickyByLength,
                     &g.nothingWonByLength}) {
    for (Real& p : *list) v.push_back(&p);
  }
  for (Real& p : s.buy.scatterCount) v.push_back(&p);
  for (Real* p : {&s.buy.freeGameProbability, &s.buy.rtp, &s.buy.hitFrequency}) v.push_back(p);
  return v;
}

class RoundingMode {
 public:
  explicit RoundingMode(int mode) : saved_(std::fegetround()) { std::fesetround(mode); }
  ~RoundingMode() { std::fesetround(saved_); }
  RoundingMode(const RoundingMode&) = delete;
  RoundingMode& operator=(const RoundingMode&) = delete;

 private:
  int saved_;
};

}  // namespace

ParOutcome ComputeParSheet(const PlayTables& tables, const ParOptions& options) {
  ParOutcome out;
  if (!options.enclose) {
    RoundingMode mode(FE_TONEAREST);
    RunResult near = RunOnce(tables, options);
    out.sheet = near.sheet;
    out.infeasible = near.infeasible;
    out.sheet.base.variance = out.sheet.base.secondMoment - out.sheet.base.rtp * out.sheet.base.rtp;
    return out;
  }
  RunResult down, up, near;
  {
    RoundingMode mode(FE_DOWNWARD);
    down = RunOnce(tables, options);
  }
  if (!down.infeasible.empty()) {
    out.infeasible = down.infeasible;
    return out;
  }
  {
    RoundingMode mode(FE_UPWARD);
    up = RunOnce(tables, options);
  }
  near = RunOnce(tables, options);
  out.sheet = near.sheet;
  ParSheet& s = out.sheet;
  s.base.variance = s.base.secondMoment - s.base.rtp * s.base.rtp;
  const std::vector<Real*> lo = Figures(down.sheet), hi = Figures(up.sheet), mid = Figures(s);
  RoundingMode mode(FE_UPWARD);
  Real bound = 0;
  for (size_t i = 0; i < mid.size(); ++i) {
    const Real top = std::max(*hi[i], *mid[i]);
    const Real bottom = std::min(*lo[i], *mid[i]);
    bound = std::max(bound, (top - bottom) / std::max<Real>(1, *mid[i]));
  }
  s.errorBound = bound;
  // The variance subtracts: its enclosure takes the opposite ends of the two moments.
  Real var_hi = up.sheet.base.secondMoment - down.sheet.base.rtp * down.sheet.base.rtp;
  Real var_lo;
  {
    RoundingMode lower(FE_DOWNWARD);
    var_lo = down.sheet.base.secondMoment - up.sheet.base.rtp * up.sheet.base.rtp;
  }
  s.varianceErrorBound = (std::max(var_hi, s.base.variance) - std::min(var_lo, s.base.variance)) /
                         std::max<Real>(1, s.base.variance);
  return out;
}

}  // namespace korvu::engine
