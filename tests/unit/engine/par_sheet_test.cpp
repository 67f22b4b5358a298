// The exact figures of the PAR sheet: tiny games worked out by hand as fractions, and the
// sheet's refusals (par_sheet_rounds_test.cpp plays the engine's rounds against it).
#include "engine/par_sheet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "engine/simulation.h"
#include "mini_game.h"

namespace korvu::engine {
namespace {

// ---- Fractions ---------------------------------------------------------------------------

// An exact rational number, for the hand-worked figures.
class Q {
 public:
  Q(int64_t n = 0, int64_t d = 1) : n_(n), d_(d) { Reduce(); }  // NOLINT: implicit from int
  friend Q operator+(const Q& a, const Q& b) {
    return Make(a.n_ * b.d_ + b.n_ * a.d_, a.d_ * b.d_);
  }
  friend Q operator-(const Q& a, const Q& b) {
    return Make(a.n_ * b.d_ - b.n_ * a.d_, a.d_ * b.d_);
  }
  friend Q operator*(const Q& a, const Q& b) { return Make(a.n_ * b.n_, a.d_ * b.d_); }
  friend Q operator/(const Q& a, const Q& b) { return Make(a.n_ * b.d_, a.d_ * b.n_); }
  Q& operator+=(const Q& o) { return *this = *this + o; }
  long double value() const { return static_cast<long double>(n_) / static_cast<long double>(d_); }

 private:
  __extension__ typedef __int128 Big;
  static Q Make(Big n, Big d) {
    Q q;
    q.n_ = n;
    q.d_ = d;
    q.Reduce();
    return q;
  }
  void Reduce() {
    if (d_ < 0) {
      n_ = -n_;
      d_ = -d_;
    }
    Big a = n_ < 0 ? -n_ : n_, b = d_;
    while (b != 0) {
      const Big t = a % b;
      a = b;
      b = t;
    }
    if (a > 1) {
      n_ /= a;
      d_ /= a;
    }
  }
  Big n_ = 0, d_ = 1;
};

Q Pow(Q q, int k) {
  Q r = 1;
  for (int i = 0; i < k; ++i) r = r * q;
  return r;
}

int64_t Choose(int n, int k) {
  int64_t c = 1;
  for (int i = 1; i <= k; ++i) c = c * (n - k + i) / i;
  return c;
}

constexpr long double kTolerance = 1e-12L;

// A table row: a figure of the sheet and its value worked out by hand.
struct Figure {
  std::string name;
  long double got;
  Q want;
};

// Each figure equals its hand-worked value to 1e-12, and lies within the sheet's stated error
// bound of it (give or take the rounding of the fraction itself).
void ExpectFigures(const std::vector<Figure>& figures, const ParSheet& sheet) {
  const long double bound = std::max(sheet.errorBound, sheet.varianceErrorBound);
  for (const Figure& f : figures) {
    SCOPED_TRACE(f.name);
    const long double want = f.want.value();
    EXPECT_NEAR(static_cast<double>(f.got), static_cast<double>(want),
                static_cast<double>(kTolerance));
    const long double ulp = std::fabs(std::nextafter(want, 2 * want + 1) - want);
    EXPECT_LE(std::fabs(f.got - want), bound + ulp) << "bound " << static_cast<double>(bound);
  }
}

// ---- Tiny games --------------------------------------------------------------------------

// One stop of a reel: the three symbols it shows and its weight.
struct Stop {
  std::array<int64_t, 3> window;
  int64_t weight;
};

// A mode whose reels are given by their stops: each reel is a strip of 3-symbol blocks, a
// block's weight on its first position, so that only the listed windows can show.
ReelInfo Mode(const std::vector<std::vector<Stop>>& reels, double hit, std::vector<int64_t> wild,
              std::vector<int64_t> wild_weight) {
  ReelInfo mode;
  mode.Hit = hit;
  for (const auto& stops : reels) {
    std::vector<int64_t> strip, weights;
    for (const Stop& s : stops) {
      strip.insert(strip.end(), s.window.begin(), s.window.end());
      weights.insert(weights.end(), {s.weight, 0, 0});
    }
    mode.Reel.push_back(strip);
    mode.ReelWeight.push_back(weights);
  }
  mode.Wild = std::move(wild);
  mode.WildWeight = std::move(wild_weight);
  updateReelWeight(mode);
  return mode;
}

GameTables Tables(ReelInfo normal, ReelInfo free, std::map<int64_t, int64_t> award,
                  int64_t scatter_min) {
  GameTables t;
  t.GameConfigs.Scatter.First = {{"min", scatter_min}};
  t.GameConfigs.WildMul = {2, 3};  // 13 doubles, 14 triples
  t.GameConfigs.Paylines = {{0, 0, 0, 0, 0}};
  t.OddConfigs.BaseBet = 10;
  t.OddConfigs.Odds = {{1, {{3, 10}, {4, 20}, {5, 40}}}, {2, {{3, 5}}}, {12, {{2, 2}, {3, 5}}}};
  ReelConfig set;
  set.Normal = std::move(normal);
  set.Free = std::move(free);
  set.Weight = 1;
  set.WinFreeSpinCountWeight = std::move(award);
  for (const auto& [spins, weight] : set.WinFreeSpinCountWeight)
    set.WinFreeSpinCountWeightTotal += weight;
  t.ReelConfigs.push_back(std::move(set));
  t.allWeight = 1;
  return t;
}

// One payline along the top row. Symbol 1 pays 10/20/40 for 3/4/5 and symbol 2 pays 5 for
// exactly 3, over BaseBet 10; the wilds 13 and 14 add 2 and 3 to a line's multiplier.
//
// Base reels (top symbol, weight; a window with 12 holds one scatter):
//   1: (1,5,6) 1, (2,5,12) 1
//   2: (1,5,6) 2, (13,5,6) 1, (2,5,12) 1         13 -> 13 or 14, one half each
//   3: (1,5,6) 1, (2,5,6) 1, (13,5,12) 2
//   4: (1,5,6) 1, (6,5,12) 1
//   5: (1,5,6) 1, (6,5,6) 3
// Free reels: 1 always shows 1; 2 shows a placeholder on top with 1/4; 3 shows 1 with 1/2;
// 4 and 5 never continue a line. Two scatters award the sum of nine draws of {0, 1}.
GameTables TinyTables(double normal_hit, double free_hit) {
  ReelInfo normal = Mode({{{{1, 5, 6}, 1}, {{2, 5, 12}, 1}},
                          {{{1, 5, 6}, 2}, {{13, 5, 6}, 1}, {{2, 5, 12}, 1}},
                          {{{1, 5, 6}, 1}, {{2, 5, 6}, 1}, {{13, 5, 12}, 2}},
                          {{{1, 5, 6}, 1}, {{6, 5, 12}, 1}},
                          {{{1, 5, 6}, 1}, {{6, 5, 6}, 3}}},
                         normal_hit, {13, 14}, {1, 1});
  ReelInfo free = Mode({{{{1, 5, 6}, 1}},
                        {{{13, 5, 6}, 1}, {{5, 5, 6}, 3}},
                        {{{1, 5, 6}, 1}, {{5, 5, 6}, 1}},
                        {{{5, 5, 6}, 1}},
                        {{{5, 5, 6}, 1}}},
                       free_hit, {13, 14}, {1, 1});
  return Tables(std::move(normal), std::move(free), {{0, 1}, {1, 1}}, 2);
}

// The tiny game of the order test: reel 4 gains its wild only from no-win boards.
GameTables OrderedTables(double free_hit) {
  ReelInfo normal = Mode({{{{1, 5, 6}, 1}},
                          {{{5, 5, 6}, 1}},
                          {{{5, 5, 6}, 1}},
                          {{{13, 5, 6}, 1}, {{5, 5, 6}, 1}},
                          {{{5, 5, 6}, 1}}},
                         1, {13, 14}, {0, 1});
  ReelInfo free = Mode(
      {{{{1, 5, 6}, 1}}, {{{13, 5, 6}, 1}}, {{{13, 5, 6}, 1}}, {{{5, 5, 6}, 1}}, {{{5, 5, 6}, 1}}},
      free_hit, {13, 14}, {1, 0});
  return Tables(std::move(normal), std::move(free), {{1, 1}}, 3);
}

ParSheet Compute(const GameTables& t) {
  EXPECT_TRUE(Validate(t).empty());
  const PlayTables play = PrepareTables(t);
  const ParOutcome out = ComputeParSheet(play);
  for (const std::string& why : out.infeasible) ADD_FAILURE() << why;
  EXPECT_LT(out.sheet.errorBound, 1e-15L);
  return out.sheet;
}

// P(N = n) for the nine draws of {0, 1}.
Q Length(int n) { return Q(Choose(9, n), 512); }

// The base spin of the tiny game, boards always from the strips. Reel 1 shows 1 or 2.
//   Line of 1s: reels 2 and 3 continue it with 3/4 each (1 or a wild); reel 4 with 1/2,
//   reel 5 with 1/4. E[multiplier; reels 2, 3 match] = 49/32 (enumerating 1, 13, 14 on each:
//   3/4 + 11/32 + 14/32), E[mul^2; match] = 171/32.
//   Line of 2s: reel 2 continues with 1/2 (2 or a wild), reel 3 with 3/4, never reel 4;
//   E[mul; match] = 37/32, E[mul^2; match] = 143/32.
// Scatters per reel: 1/2, 1/4, 1/2, 1/2, 0, independent of each other:
//   P(n) = (3, 10, 12, 6, 1) / 32.
TEST(ParSheetTest, BaseSpinOfATinyGameByHand) {
  const ParSheet s = Compute(TinyTables(1, 1));
  const Q rtp_1_3 = Q(1, 2) * Q(49, 32) * Q(1, 2);                   // 10/10 * mul
  const Q rtp_1_4 = Q(1, 2) * Q(2) * Q(49, 32) * Q(1, 2) * Q(3, 4);  // 20/10 * mul
  const Q rtp_1_5 = Q(1, 2) * Q(4) * Q(49, 32) * Q(1, 2) * Q(1, 4);  // 40/10 * mul
  const Q rtp_2_3 = Q(1, 2) * Q(1, 2) * Q(37, 32);                   // 5/10 * mul
  const Q rtp = rtp_1_3 + rtp_1_4 + rtp_1_5 + rtp_2_3;
  // E[win^2]: a line of 1s wins mul, 2 mul or 4 mul with 1/2, 3/8, 1/8 once matched.
  const Q second = Q(1, 2) * (Q(171, 32) * (Q(1, 2) + Q(3, 8) * 4 + Q(1, 8) * 16)) +
                   Q(1, 2) * (Q(143, 32) * Q(1, 4));
  // Boards that award (two scatters) but win nothing: all awarding boards (19/32) less the
  // winning ones: a line of 1s (reel 1 without scatter) needs reel 3's scatter window and
  // reel 4's (3/32); a line of 2s (reel 1 with its scatter) needs one more, 11/64.
  const std::vector<Figure> figures = {
      {"rtp", s.base.rtp, rtp},
      {"rtp by hand", s.base.rtp, Q(417, 256)},
      {"paid spins' RTP", s.baseRtp, rtp},
      {"hit frequency", s.base.hitFrequency, Q(1, 2) * Q(9, 16) + Q(1, 2) * Q(3, 8)},
      {"second moment", s.base.secondMoment, second},
      {"variance", s.base.variance, second - rtp * rtp},
      {"largest win: 4 x (3 + 3)", s.base.maxWin, 24},
      {"largest win's probability", s.base.maxWinProbability,
       Q(1, 2) * Q(1, 8) * Q(1, 4) * Q(1, 8)},
      {"0 scatters", s.base.scatterCount[0], Q(3, 32)},
      {"1 scatter", s.base.scatterCount[1], Q(10, 32)},
      {"2 scatters", s.base.scatterCount[2], Q(12, 32)},
      {"3 scatters", s.base.scatterCount[3], Q(6, 32)},
      {"4 scatters", s.base.scatterCount[4], Q(1, 32)},
      {"5 scatters", s.base.scatterCount[5], 0},
      {"award", s.base.freeGameProbability, Q(19, 32)},
      {"award without a line win", s.base.freeGameWithoutLineWin, Q(19, 32) - Q(3, 32) - Q(11, 64)},
      {"band 0", s.base.bands[0], 1 - Q(15, 32)},
  };
  ExpectFigures(figures, s);

  // The pay table's lines, with the expected number of winning lines per spin.
  const struct {
    int64_t symbol;
    int32_t count;
    Q rtp, lines;
  } lines[] = {
      {1, 3, rtp_1_3, Q(1, 2) * Q(9, 16) * Q(1, 2)},
      {1, 4, rtp_1_4, Q(1, 2) * Q(9, 16) * Q(1, 2) * Q(3, 4)},
      {1, 5, rtp_1_5, Q(1, 2) * Q(9, 16) * Q(1, 8)},
      {2, 3, rtp_2_3, Q(1, 2) * Q(3, 8)},
  };
  ASSERT_EQ(s.base.lines.size(), std::size(lines));
  for (size_t i = 0; i < std::size(lines); ++i) {
    SCOPED_TRACE("symbol " + std::to_string(lines[i].symbol) + " x" +
                 std::to_string(lines[i].count));
    EXPECT_EQ(s.base.lines[i].symbol, lines[i].symbol);
    EXPECT_EQ(s.base.lines[i].count, lines[i].count);
    EXPECT_NEAR(static_cast<double>(s.base.lines[i].rtp), static_cast<double>(lines[i].rtp.value()),
                1e-12);
    EXPECT_NEAR(static_cast<double>(s.base.lines[i].linesPerSpin),
                static_cast<double>(lines[i].lines.value()), 1e-12);
  }
}

// The free game of the tiny game. Spin k wins when reel 2 shows a wild on top (sticky once
// it landed, 13 or 14 for good) and reel 3 shows 1: E[W_k] = (1 - (3/4)^k) * 5/2 * 1/2.
// It wins nothing through spin n with a + b, where a = (3/4)^n (no wild yet) and b (a wild
// held, never with a 1 on reel 3) follows b' = b / 2 + a / 8.
TEST(ParSheetTest, FreeGameOfATinyGameByHand) {
  const ParSheet s = Compute(TinyTables(1, 1));
  ASSERT_EQ(s.free.lengthProbability.size(), 10u);
  ASSERT_EQ(s.free.spinWin.size(), 9u);
  std::vector<Figure> figures;
  Q mean_win = 0, mean_sticky = 0, nothing = 0;
  Q a = 1, b = 0, game = 0;
  for (int n = 0; n <= 9; ++n) {
    if (n > 0) {
      const Q spin = (1 - Pow(Q(3, 4), n)) * Q(5, 4);
      game += spin;
      figures.push_back(
          {"spin " + std::to_string(n), s.free.spinWin[static_cast<size_t>(n - 1)], spin});
      b = b * Q(1, 2) + a * Q(1, 8);
      a = a * Q(3, 4);
    }
    const std::string at = " after " + std::to_string(n);
    figures.push_back({"length " + std::to_string(n),
                       s.free.lengthProbability[static_cast<size_t>(n)], Length(n)});
    figures.push_back({"win" + at, s.free.winByLength[static_cast<size_t>(n)], game});
    figures.push_back(
        {"sticky" + at, s.free.stickyByLength[static_cast<size_t>(n)], 1 - Pow(Q(3, 4), n)});
    figures.push_back(
        {"nothing won" + at, s.free.nothingWonByLength[static_cast<size_t>(n)], a + b});
    mean_win += Length(n) * game;
    mean_sticky += Length(n) * (1 - Pow(Q(3, 4), n));
    nothing += Length(n) * (a + b);
  }
  const Q base_rtp(417, 256);
  const Q award(19, 32);
  figures.insert(
      figures.end(),
      {
          {"mean length", s.free.meanLength, Q(9, 2)},
          {"mean free spins", s.meanFreeSpins, Q(9, 2)},
          {"mean win", s.free.meanWin, mean_win},
          {"mean free game win", s.meanFreeGameWin, mean_win},
          {"mean sticky wilds", s.free.meanStickyWilds, mean_sticky},
          {"mean sticky wilds, closed form", s.free.meanStickyWilds, 1 - Pow(Q(7, 8), 9)},
          {"nothing won", s.free.nothingWonProbability, nothing},
          {"free game probability", s.freeGameProbability, award},
          {"free RTP", s.freeRtp, award * mean_win},
          {"paid RTP", s.paidRtp, base_rtp + award * mean_win},
          // Rounds that win: a line win, or an award without one followed by a winning game.
          {"hit frequency", s.hitFrequency, Q(15, 32) + Q(21, 64) * (1 - nothing)},
          // The purchase board keeps one scatter on reels 1, 3, 5 and adds those of reels 2, 4.
          {"buy: 3 scatters", s.buy.scatterCount[3], Q(3, 4) * Q(1, 2)},
          {"buy: 4 scatters", s.buy.scatterCount[4], Q(1, 2)},
          {"buy: 5 scatters", s.buy.scatterCount[5], Q(1, 4) * Q(1, 2)},
          {"buy: award", s.buy.freeGameProbability, 1},
          {"buy RTP", s.buyRtp, mean_win / 100},
          {"buy hit frequency", s.buy.hitFrequency, 1 - nothing},
      });
  ExpectFigures(figures, s);
  // Only spin 1 onwards can hold a wild: the free reel 2 is the only one that shows one.
  EXPECT_EQ(s.jointStates, 0u);
}

// Hit rates of 1/2 in both modes. A base board fails the hit draw half the time and then
// pays nothing; its scatters lose the chosen reel's: with reel 1 or 3 chosen the rest give
// (3, 7, 5, 1) / 16, with reel 5 chosen (no scatters there) the strips' (3, 10, 12, 6, 1) / 32.
// A free spin on a no-win board cannot win here (reel 3 never holds a wild), and the wild on
// reel 2 lands only on strips boards: 1/8 per spin.
TEST(ParSheetTest, HitRatesBelowOneByHand) {
  const ParSheet s = Compute(TinyTables(0.5, 0.5));
  const Q half(1, 2);
  const std::vector<Q> strips = {Q(3, 32), Q(10, 32), Q(12, 32), Q(6, 32), Q(1, 32)};
  const std::vector<Q> no_win = {Q(15, 96), Q(38, 96), Q(32, 96), Q(10, 96), Q(1, 96)};
  std::vector<Figure> figures = {
      {"base rtp", s.baseRtp, half * Q(417, 256)},
      {"base hit frequency", s.baseHitFrequency, half * Q(15, 32)},
      {"award", s.freeGameProbability, half * Q(19, 32) + half * Q(43, 96)},
      {"award without a line win", s.base.freeGameWithoutLineWin,
       half * Q(21, 64) + half * Q(43, 96)},
      {"largest win's probability", s.base.maxWinProbability, Q(1, 1024)},
      {"band 0", s.base.bands[0], 1 - half * Q(15, 32)},
  };
  for (size_t n = 0; n < strips.size(); ++n)
    figures.push_back({std::to_string(n) + " scatters", s.base.scatterCount[n],
                       half * strips[n] + half * no_win[n]});
  Q mean_win = 0, nothing = 0, a = 1, b = 0, game = 0;
  for (int n = 0; n <= 9; ++n) {
    if (n > 0) {
      const Q spin = Q(5, 8) * (1 - Q(3, 4) * Pow(Q(7, 8), n - 1));
      game += spin;
      figures.push_back(
          {"spin " + std::to_string(n), s.free.spinWin[static_cast<size_t>(n - 1)], spin});
      b = b * Q(3, 4) + a * Q(1, 16);
      a = a * Q(7, 8);
    }
    figures.push_back({"nothing won after " + std::to_string(n),
                       s.free.nothingWonByLength[static_cast<size_t>(n)], a + b});
    mean_win += Length(n) * game;
    nothing += Length(n) * (a + b);
  }
  figures.insert(figures.end(),
                 {
                     {"mean win", s.meanFreeGameWin, mean_win},
                     {"mean sticky wilds", s.free.meanStickyWilds, 1 - Pow(Q(15, 16), 9)},
                     {"nothing won", s.free.nothingWonProbability, nothing},
                     {"paid RTP", s.paidRtp,
                      half * Q(417, 256) + (half * Q(19, 32) + half * Q(43, 96)) * mean_win},
                     {"hit frequency", s.hitFrequency,
                      half * Q(15, 32) + (half * Q(21, 64) + half * Q(43, 96)) * (1 - nothing)},
                     {"buy RTP", s.buyRtp, mean_win / 100},
                 });
  ExpectFigures(figures, s);
}

// Free spins whose reels 2 and 3 hold a wild only after a strips board (hit rate 1/2) and
// whose reel 4 gains one only from a no-win board (from the base strips, 1/2): a spin's win
// depends on the order of the earlier boards, not only on how many there were of each.
//   Strips board at spin k: reels 2, 3 wild, so 3 in a row pays 1 x (2 + 2) = 4, and 4 in a
//   row pays 2 x (2 + 2 + 3) = 14 when reel 4 holds its wild (each earlier spin 1/4).
//   No-win board at spin k: pays only with reels 2, 3 held (an earlier strips board), 14
//   when reel 4's wild is held or lands now (1/2).
// Nine free spins; the purchase board awards them; the base game never does.
TEST(ParSheetTest, NoWinBoardsCoupleTheOrderOfFreeSpins) {
  const ParSheet s = Compute(OrderedTables(0.5));
  std::vector<Figure> figures;
  Q mean_win = 0;
  for (int k = 1; k <= 9; ++k) {
    const Q none_s = Pow(Q(1, 2), k - 1);     // no earlier strips board
    const Q none_held = Pow(Q(3, 4), k - 1);  // reel 4 holds no wild yet
    const Q none_both = Pow(Q(1, 4), k - 1);  // every earlier spin no-win without a wild
    const Q strips = 4 + 10 * (1 - none_held);
    const Q both = 1 - none_s - none_held + none_both;
    const Q no_win = 4 * (1 - none_s) + 10 * both + 5 * (none_held - none_both);
    const Q spin = Q(1, 2) * strips + Q(1, 2) * no_win;
    mean_win += spin;
    figures.push_back(
        {"spin " + std::to_string(k), s.free.spinWin[static_cast<size_t>(k - 1)], spin});
    // Nothing won through spin k only when every spin so far was a no-win board.
    figures.push_back({"nothing won after " + std::to_string(k),
                       s.free.nothingWonByLength[static_cast<size_t>(k)], Pow(Q(1, 2), k)});
  }
  figures.insert(figures.end(), {
                                    {"length 9", s.free.lengthProbability[9], 1},
                                    {"mean win", s.free.meanWin, mean_win},
                                    {"sticky wilds", s.free.meanStickyWilds,
                                     2 * (1 - Pow(Q(1, 2), 9)) + (1 - Pow(Q(3, 4), 9))},
                                    {"buy RTP", s.buyRtp, mean_win / 100},
                                    {"buy hit frequency", s.buy.hitFrequency, 1 - Pow(Q(1, 2), 9)},
                                    {"paid RTP", s.paidRtp, 0},
                                    {"award", s.freeGameProbability, 0},
                                });
  ExpectFigures(figures, s);
  EXPECT_GT(s.jointStates, 0u);  // reel 4 was followed jointly with the draws
}

// A figure that would need more work or more joint states than allowed is named with the
// reason, and the sheet is not offered as exact.
TEST(ParSheetTest, SaysWhichFigureItCannotCompute) {
  const struct {
    std::string name;
    GameTables tables;
    uint64_t work, states;
    std::vector<std::string> reasons;
  } cases[] = {
      {"no work allowed",
       TinyTables(1, 1),
       0,
       1 << 24,
       {"base spin: the distribution of a board's line win", "wins nothing"}},
      // Nine free spins times the states of a line's cells exceed ten joint states; the spins
      // that decide whether a board wins (reels 1 to 3) hold four.
      {"coupled free spins",
       OrderedTables(0.5),
       1'000'000,
       10,
       {"free game expected wins: the hit rate of free spins lies between 0 and 1, so the "
        "no-win boards couple the reels"}},
      {"nothing won", TinyTables(1, 1), 1'000'000, 1, {"wins nothing", "reels 1 to 4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Validate(c.tables).empty());
    const PlayTables play = PrepareTables(c.tables);
    ParOptions options;
    options.work = c.work;
    options.states = c.states;
    const ParOutcome out = ComputeParSheet(play, options);
    EXPECT_FALSE(out.ok());
    for (const std::string& reason : c.reasons) {
      const bool named = std::any_of(
          out.infeasible.begin(), out.infeasible.end(),
          [&](const std::string& why) { return why.find(reason) != std::string::npos; });
      EXPECT_TRUE(named) << "no reason mentions \"" << reason << "\"";
    }
  }
  // With the limits that the tool uses the same games compute.
  EXPECT_TRUE(ComputeParSheet(PrepareTables(OrderedTables(0.5))).ok());
}

}  // namespace
}  // namespace korvu::engine
