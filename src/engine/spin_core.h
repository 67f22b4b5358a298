#pragma once

// The game's rules on plain fixed-size structs. The simulator runs these templates on its
// own lock-free sources; the server runs them on IRandom and the shared no-win generator,
// then turns the results into documents. Both therefore play exactly the same rules.
//
// Template parameters:
//   Rng: double Float64(std::string_view key); int64_t Intn(int64_t n, std::string_view key)
//   Pro: int64_t Intn(int64_t n)   (the no-win board generator)

#include <array>
#include <cstdint>
#include <string_view>

#include "engine/play_tables.h"
#include "engine/random_streams.h"
#include "util/float.h"

namespace korvu::engine {

// One winning payline.
struct LineWin {
  int32_t line = 0;    // payline number, from 1
  int32_t count = 0;   // matching reels, 3 to 5
  int64_t mul = 1;     // sum of the wild multipliers on reels 2..count, or 1
  int64_t symbol = 0;  // the line symbol (reel 1)
  int64_t odds = 0;    // pay-table value
  double winGold = 0;  // odds / BaseBet, before the multiplier
};

// One board image in fixed storage. Amounts are multiples of the bet until the round step
// turns them into money.
struct SpinResult {
  Board cards{};
  int32_t lineCount = 0;
  double winGold = 0;  // line pay of the board
  double tumbleWinGold = 0;
  double freeGold = 0;  // scatter pay, only with an award
  double totalWinGold = 0;
  int64_t lineUnits = 0;  // the line pay as a whole number: sum of pay-table value x multiplier
  int64_t freeSpins = 0;
  int64_t gainedFreeSpins = 0;
  bool wonFreeSpins = false;
  bool hasSeq = false;
  std::array<int64_t, kAwardDraws> seq{};
  std::array<LineWin, kMaxPaylines> lines;

  // The starting values of a new image (the board is overwritten by every spin).
  void Reset() {
    lineCount = 0;
    winGold = tumbleWinGold = freeGold = totalWinGold = 0;
    lineUnits = 0;
    freeSpins = gainedFreeSpins = 0;
    wonFreeSpins = hasSeq = false;
  }
};

// Sticky wilds as a board overlay: bit x * 3 + y of `mask` marks a held wild at (x, y).
// Applying a record list in order equals applying this overlay, since a later record at
// the same position replaces an earlier one.
struct StickyGrid {
  Board value{};
  uint16_t mask = 0;

  static constexpr int Bit(int x, int y) { return x * kRows + y; }
  bool Has(int x, int y) const { return (mask >> Bit(x, y)) & 1U; }
  void Set(int x, int y, int64_t v) {
    value[static_cast<size_t>(x)][static_cast<size_t>(y)] = v;
    mask = static_cast<uint16_t>(mask | (1U << Bit(x, y)));
  }
  void Clear() { mask = 0; }
  bool Empty() const { return mask == 0; }
};

// Turns an amount in bets into money, down to the billionth (toward the house: a tiny bet
// never pays more than the game). A zero stays the product the rounding would give,
// without the rounding's cost.
inline double ToMoney(double v, double bet) {
  if (v == 0) return v * bet;
  return util::FloorToBillionth(v * bet);
}

inline double Rounded(double v) { return v == 0 ? v : util::RoundToBillionth(v); }

// A line pay of `lineUnits` (pay-table value x multiplier, summed) at a bet of `betNanos`
// billionths, in billionths: (lineUnits x bet) / baseBet, down toward the house, in 128-bit
// integers, so exact at every bet. A result beyond int64 (no real bet comes near it) is held at
// the largest, which no credit can take.
inline int64_t WinNanos(int64_t lineUnits, int64_t betNanos, int64_t baseBetWhole) {
  if (lineUnits <= 0 || betNanos <= 0 || baseBetWhole <= 0) return 0;
  __extension__ typedef __int128 I128;
  const I128 win = static_cast<I128>(lineUnits) * betNanos / baseBetWhole;
  return win > INT64_MAX ? INT64_MAX : static_cast<int64_t>(win);
}

// A line's record pay (before its multiplier) and its contribution to the board's total.
inline double LineRecordGold(int64_t odds, double baseBet) {
  return static_cast<double>(odds) / baseBet;
}
inline double LineTotalGold(int64_t odds, int64_t mul, double baseBet) {
  return static_cast<double>(odds * mul) / baseBet;
}

// ---- Board generation ------------------------------------------------------------------

// One wild for a placeholder, drawn by weight on "RealAxisWild".
template <typename Rng>
int64_t getRandomWildMul(Rng& random, const PreparedMode& mode) {
  int64_t r = random.Intn(mode.wildTotal, kStreamWild) + 1;
  size_t k = 0;
  for (; k + 1 < mode.wildWeight.size(); ++k) {
    r -= mode.wildWeight[k];
    if (r <= 0) break;
  }
  return mode.wild[k];
}

// Stops reels 1 to 5 by weight (one draw each on "RealAxisCol1".."RealAxisCol5"), then
// replaces every placeholder 13 by a drawn wild, reel by reel and row by row.
template <typename Rng>
void GetCardCore(Rng& random, const PreparedMode& mode, Board& board) {
  int64_t placeholders = 0;
  for (size_t i = 0; i < kReels; ++i) {
    const PreparedReel& reel = mode.reels[i];
    const uint32_t stop = reel.Stop(random.Intn(reel.total, kColumnStreams[i]));
    const PreparedReel::Window& window = reel.windows[stop];
    board[i] = window.symbols;
    placeholders += window.placeholders;
  }
  if (placeholders == 0) return;
  for (auto& column : board) {
    for (int64_t& c : column) {
      if (c == kWildPlaceholder) c = getRandomWildMul(random, mode);
    }
  }
}

// ---- Payline evaluation ----------------------------------------------------------------

// Matches one payline: the line symbol on reel 1, repeated or replaced by wilds on the
// following reels. Returns the count and sets the multiplier.
inline int32_t matchLine(const Board& cards, const std::array<uint8_t, kReels>& rows,
                         const PreparedMode& mode, int64_t& symbol, int64_t& mul) {
  symbol = cards[0][rows[0]];
  if (isScatter(symbol)) return 0;
  int32_t count = 1;
  int64_t sum = 0;
  for (size_t k = 1; k < kReels; ++k) {
    const int64_t c = cards[k][rows[k]];
    const bool wild = isWild(c);
    if (c != symbol && !wild) break;
    if (wild) sum += getWildMul(c, mode);
    ++count;
  }
  mul = sum == 0 ? 1 : sum;
  return count;
}

// Records every winning payline in payline order and sets the board's line pay.
//
// Most lines end at reel 2 or 3, so a filter runs first: for each row of reel 1 the rows of
// reels 2 and 3 that continue a line from it (same symbol or a wild) give the set of
// (row 1, row 2, row 3) paths that reach reel 3. Only the lines along those paths, taken in
// payline order, go through matchLine, which decides count and multiplier by the rule.
inline void evaluateLines(const PlayTables& t, const PreparedMode& mode, SpinResult& img) {
  const Board& cards = img.cards;
  // Row masks without branches: bit y set when row y holds `s` (or a wild).
  auto equal = [](const std::array<int64_t, kRows>& reel, int64_t s) {
    return static_cast<unsigned>(reel[0] == s) | static_cast<unsigned>(reel[1] == s) << 1 |
           static_cast<unsigned>(reel[2] == s) << 2;
  };
  auto wilds = [](const std::array<int64_t, kRows>& reel) {
    return static_cast<unsigned>(isWild(reel[0])) | static_cast<unsigned>(isWild(reel[1])) << 1 |
           static_cast<unsigned>(isWild(reel[2])) << 2;
  };
  const unsigned w1 = wilds(cards[1]);
  const unsigned w2 = wilds(cards[2]);
  uint32_t paths = 0;  // bit y0 * 9 + y1 * 3 + y2
  for (unsigned y0 = 0; y0 < kRows; ++y0) {
    const int64_t s = cards[0][y0];
    const unsigned m1 = w1 | equal(cards[1], s);
    const unsigned m2 = w2 | equal(cards[2], s);
    if (m1 == 0 || m2 == 0 || isScatter(s)) continue;
    for (unsigned y1 = 0; y1 < kRows; ++y1) {
      if ((m1 >> y1) & 1U) paths |= m2 << (y0 * 9 + y1 * 3);
    }
  }
  double total = 0;
  int64_t units = 0;
  int32_t n = 0;
  if (paths != 0) {
    PaylineSet candidates;
    for (uint32_t p = paths; p != 0; p &= p - 1)
      candidates.Or(t.linesByPath[static_cast<size_t>(__builtin_ctz(p))]);
    for (size_t word = 0; word < candidates.bits.size(); ++word) {
      for (uint64_t bits = candidates.bits[word]; bits != 0; bits &= bits - 1) {
        const size_t i = word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
        const auto& rows = t.paylines[i];
        int64_t symbol = 0;
        int64_t mul = 1;
        const int32_t count = matchLine(cards, rows, mode, symbol, mul);
        LineWin& w = img.lines[static_cast<size_t>(n++)];
        w.line = static_cast<int32_t>(i + 1);
        w.count = count;
        w.mul = mul;
        w.symbol = symbol;
        w.odds = t.getOdds(symbol, count);
        w.winGold = LineRecordGold(w.odds, t.baseBet);
        total += LineTotalGold(w.odds, mul, t.baseBet);
        units += w.odds * mul;
      }
    }
  }
  img.lineCount = n;
  img.winGold = total;
  img.totalWinGold = total;
  img.lineUnits = units;
}

// ---- Scatters and the free-spin award ---------------------------------------------------

inline int64_t countScatter(const Board& cards) {
  int64_t n = 0;
  for (const auto& column : cards) {
    for (int64_t c : column) n += isScatter(c) ? 1 : 0;
  }
  return n;
}

// One award draw on "RealAxisFreeSpinCount": keys walked in ascending order.
template <typename Rng>
int64_t drawFreeSpinCount(Rng& random, const PreparedSet& set) {
  int64_t r = random.Intn(set.awardTotal, kStreamFreeSpinCount) + 1;
  for (const auto& [spins, weight] : set.award) {
    r -= weight;
    if (r <= 0) return spins;
  }
  return 0;
}

// Counts scatters; on a base board with at least "min" of them awards the sum of nine
// draws and records the scatter pay. Draws nothing otherwise.
template <typename Rng>
void GetScatterGoldCore(const PlayTables& t, Rng& random, const PreparedSet& set, SpinResult& img,
                        bool isFree) {
  const int64_t scatterCount = countScatter(img.cards);
  if (isFree || scatterCount < t.scatterMin) return;
  const int64_t scatterGold = t.getOdds(kScatterCard, scatterCount);
  int64_t award = 0;
  for (size_t d = 0; d < kAwardDraws; ++d) {
    img.seq[d] = drawFreeSpinCount(random, set);
    award += img.seq[d];
  }
  img.freeSpins += award;
  img.wonFreeSpins = true;
  img.freeGold = static_cast<double>(scatterGold);
  img.hasSeq = true;
  img.gainedFreeSpins = award;
}

// ---- No-win boards ----------------------------------------------------------------------

// A candidate table of equal weights, drawn by walking the running sum.
template <typename Pro>
int64_t getRandRangeKey(Pro& pro, const std::array<int64_t, kOrdinaryCard.size()>& candidates,
                        size_t n) {
  const int64_t total = static_cast<int64_t>(n) * kNoWinCandidateWeight;
  const int64_t r = pro.Intn(total);
  int64_t sum = 0;
  for (size_t k = 0; k < n; ++k) {
    sum += kNoWinCandidateWeight;
    if (sum > r) return candidates[k];
  }
  return candidates[n - 1];
}

// A board of set 0's base strips on which no payline can win: one of reels 1, 3, 5 loses
// its scatters, then reels 2 and 3 are refilled (scatters kept) with ordinary symbols that
// reel 1 does not show.
template <typename Rng, typename Pro>
void getNoWinCardsCore(const PlayTables& t, Rng& random, Pro& pro, Board& board) {
  GetCardCore(random, t.sets[0].normal, board);
  const auto col = static_cast<size_t>(2 * pro.Intn(3));
  for (int64_t& c : board[col]) {
    if (isScatter(c))
      c = kOrdinaryCard[static_cast<size_t>(pro.Intn(static_cast<int64_t>(kOrdinaryCard.size())))];
  }
  std::array<int64_t, kOrdinaryCard.size()> candidates{};
  size_t n = 0;
  for (int64_t symbol : kOrdinaryCard) {
    const auto& reel1 = board[0];
    if (reel1[0] != symbol && reel1[1] != symbol && reel1[2] != symbol) candidates[n++] = symbol;
  }
  for (size_t x = 1; x <= 2; ++x) {
    for (int64_t& c : board[x]) {
      if (!isScatter(c)) c = getRandRangeKey(pro, candidates, n);
    }
  }
}

// The purchase board: a no-win board with a scatter added to each of reels 1, 3 and 5
// that has none (row drawn on "RealAxisFreeSpinCount"), evaluated as a base board.
template <typename Rng, typename Pro>
void getPurchaseImageCore(const PlayTables& t, Rng& random, Pro& pro, const PreparedSet& set,
                          SpinResult& img) {
  img.Reset();
  getNoWinCardsCore(t, random, pro, img.cards);
  for (size_t x : {size_t{0}, size_t{2}, size_t{4}}) {
    auto& column = img.cards[x];
    if (isScatter(column[0]) || isScatter(column[1]) || isScatter(column[2])) continue;
    column[static_cast<size_t>(random.Intn(kRows, kStreamFreeSpinCount))] = kScatterCard;
  }
  GetScatterGoldCore(t, random, set, img, false);
}

// ---- One spin ---------------------------------------------------------------------------

inline void applyStickyWild(Board& cards, const StickyGrid& sticky) {
  if (sticky.Empty()) return;
  for (int x = 0; x < kReels; ++x) {
    for (int y = 0; y < kRows; ++y) {
      if (sticky.Has(x, y))
        cards[static_cast<size_t>(x)][static_cast<size_t>(y)] =
            sticky.value[static_cast<size_t>(x)][static_cast<size_t>(y)];
    }
  }
}

inline StickyGrid recordStickyWild(const Board& cards) {
  StickyGrid grid;
  for (int x = 0; x < kReels; ++x) {
    for (int y = 0; y < kRows; ++y) {
      const int64_t c = cards[static_cast<size_t>(x)][static_cast<size_t>(y)];
      if (isWild(c)) grid.Set(x, y, c);
    }
  }
  return grid;
}

// Plays one base or free spin: the hit draw on "RealAxisWin" picks the strips or a no-win
// board; free spins overlay the sticky wilds, evaluate, and keep every wild of the final
// board in `sticky`. Returns whether free spins were awarded.
template <typename Rng, typename Pro>
bool GetSpinImageCore(const PlayTables& t, Rng& random, Pro& pro, const PreparedSet& set,
                      const PreparedMode& mode, bool isFree, StickyGrid& sticky, SpinResult& img) {
  img.Reset();
  const double x = random.Float64(kStreamWin);
  if (x < mode.hit) {
    GetCardCore(random, mode, img.cards);
  } else {
    getNoWinCardsCore(t, random, pro, img.cards);
  }
  if (isFree) applyStickyWild(img.cards, sticky);
  evaluateLines(t, mode, img);
  GetScatterGoldCore(t, random, set, img, isFree);
  if (isFree) sticky = recordStickyWild(img.cards);
  return img.wonFreeSpins;
}

// ---- One round step -----------------------------------------------------------------------

// The round state carried between spins (the numbers of the round document and the
// session's free-spin count and status).
struct RoundState {
  int32_t fgCount = 0;     // free spins left
  int32_t status = 0;      // status reported with the spin
  int64_t scatterNum = 0;  // awarding and purchase spins so far
  double tw = 0;           // running win of the free game
  double sstw = 0;         // win of the latest spin
  double totalWin = 0;     // total of the latest free game
  StickyGrid sticky;       // wilds held for the next free spin
};

// What one step did, besides the image and the state.
struct StepOutcome {
  bool isFree = false;         // it was a free spin
  bool isTriggerFree = false;  // it awarded free spins (or was a purchase)
  bool endedFreeGame = false;  // it was the last free spin
  bool statusRaised = false;   // the session's status must become 1
  double win = 0;              // money credited: the spin's line win
  int64_t winNanos = 0;        // the same in billionths, exact (0 when no betNanos was given)
};

// Plays one spin request on set 0 and carries the round: money at `bet`, the free-spin
// count, the running totals and the sticky wilds (emptied when a free game ends, so a
// later free game starts clean). `purchase` plays the bought trigger board.
template <typename Rng, typename Pro>
StepOutcome PlayStep(const PlayTables& t, Rng& random, Pro& pro, RoundState& s, bool purchase,
                     double bet, SpinResult& img, int64_t betNanos = 0) {
  StepOutcome out;
  out.isFree = s.fgCount > 0;
  const PreparedSet& set = t.sets[0];
  const PreparedMode& mode = out.isFree ? set.free : set.normal;

  // 1. Play the board.
  if (purchase) {
    getPurchaseImageCore(t, random, pro, set, img);
    out.isTriggerFree = true;
  } else {
    out.isTriggerFree = GetSpinImageCore(t, random, pro, set, mode, out.isFree, s.sticky, img);
  }

  // 2. Amounts into money.
  img.winGold = ToMoney(img.winGold, bet);
  img.totalWinGold = ToMoney(img.totalWinGold, bet);
  img.tumbleWinGold = ToMoney(img.tumbleWinGold, bet);
  img.freeGold = ToMoney(img.freeGold, bet);
  for (int32_t i = 0; i < img.lineCount; ++i) {
    LineWin& w = img.lines[static_cast<size_t>(i)];
    w.winGold = ToMoney(w.winGold, bet);
  }
  s.sstw = img.totalWinGold;

  // 3. An award (or a purchase) sets the free-spin count.
  if (out.isTriggerFree) {
    s.scatterNum = static_cast<int64_t>(static_cast<uint64_t>(s.scatterNum) + 1);
    s.fgCount = static_cast<int32_t>(img.freeSpins);
  }

  if (out.isFree) {
    // 4. A free spin counts down and adds to the free game's totals.
    --s.fgCount;
    img.freeSpins = s.fgCount;
    const double tw = img.winGold;
    img.tumbleWinGold = Rounded(tw);
    img.totalWinGold = Rounded(tw + s.tw);
    s.tw = Rounded(tw + s.tw);
    s.sstw = Rounded(tw);
    s.totalWin += Rounded(tw);
    if (s.fgCount == 0) {
      out.endedFreeGame = true;
      s.tw = 0;
      s.sticky.Clear();
      if (s.scatterNum > 0) {
        s.status = 1;
        out.statusRaised = true;
      }
    }
  } else if (out.isTriggerFree) {
    // 5. A free game awarded outside a free game starts its totals with this spin's win.
    s.tw = img.totalWinGold;
    s.sstw = img.totalWinGold;
    s.totalWin = Rounded(img.totalWinGold);
    s.status = 1;
  }
  out.win = Rounded(s.sstw);
  // Every step pays its line win (a free spin its own, a base spin or purchase its board's).
  out.winNanos = WinNanos(img.lineUnits, betNanos, t.baseBetWhole);
  return out;
}

}  // namespace korvu::engine
