// The exact figures of the PAR sheet against the engine's own rounds (as korvu-sim plays
// them): the shipped files, files an operator tunes, and every shipped RTP variant.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/par_sheet.h"
#include "engine/simulation.h"
#include "mini_game.h"

namespace korvu::engine {
namespace {

// A sample mean with its standard error.
struct Mean {
  double n = 0, sum = 0, squares = 0;
  void Add(double v) {
    n += 1;
    sum += v;
    squares += v * v;
  }
  double mean() const { return n > 0 ? sum / n : 0; }
  double se() const {
    if (n < 2) return 0;
    const double var = std::max(0.0, (squares - sum * sum / n) / (n - 1));
    return std::sqrt(var / n);
  }
};

// What rounds played on the engine's own round step (the simulator's RoundPlayer loop, at
// bet 1) show of each figure.
struct Sampled {
  Mean paid, base, free, hit, baseHit, award, awardNoWin, baseSquare;
  std::vector<Mean> scatters = std::vector<Mean>(16);
  // Free games, awarded or bought alike.
  Mean length, gameWin, nothing, sticky;
  std::vector<Mean> spinWin, lengths;
  // Bought rounds.
  Mean buy, buyHit;
  std::vector<Mean> buyScatters = std::vector<Mean>(16);
};

// Plays the free spins that follow `state`'s award, adding the game to `s`.
void PlayFreeGame(const PlayTables& t, FastRandom& random, FastRandom& pro, RoundState& state,
                  SpinResult& img, Sampled& s, double& won) {
  const size_t length = static_cast<size_t>(state.fgCount);
  size_t k = 0;
  int held = 0;
  won = 0;
  while (state.fgCount > 0) {
    const StepOutcome out = PlayStep(t, random, pro, state, false, 1.0, img);
    if (s.spinWin.size() <= k) s.spinWin.resize(k + 1);
    s.spinWin[k++].Add(out.win);
    won += out.win;
    if (state.fgCount == 0) held = __builtin_popcount(recordStickyWild(img.cards).mask);
  }
  s.length.Add(static_cast<double>(length));
  for (size_t n = 0; n < s.lengths.size(); ++n) s.lengths[n].Add(n == length ? 1 : 0);
  s.gameWin.Add(won);
  s.nothing.Add(won == 0 ? 1 : 0);
  s.sticky.Add(held);
}

Sampled Sample(const PlayTables& t, int paid_rounds, int bought_rounds, uint64_t seed) {
  Sampled s;
  s.lengths.resize(static_cast<size_t>(kAwardDraws * t.sets[0].award.back().first + 1));
  FastRandom random(seed), pro(seed + 1);
  RoundState state;
  SpinResult img;
  for (int r = 0; r < paid_rounds + bought_rounds; ++r) {
    const bool buy = r >= paid_rounds;
    const StepOutcome first = PlayStep(t, random, pro, state, buy, 1.0, img);
    const auto scatters = static_cast<size_t>(countScatter(img.cards));
    double free = 0;
    if (first.isTriggerFree) PlayFreeGame(t, random, pro, state, img, s, free);
    if (buy) {
      s.buy.Add(free / 100);
      s.buyHit.Add(free > 0 ? 1 : 0);
      for (size_t n = 0; n < s.buyScatters.size(); ++n) s.buyScatters[n].Add(n == scatters ? 1 : 0);
      continue;
    }
    const double base = first.win;
    s.paid.Add(base + free);
    s.base.Add(base);
    s.free.Add(free);
    s.hit.Add(base + free > 0 ? 1 : 0);
    s.baseHit.Add(base > 0 ? 1 : 0);
    s.award.Add(first.isTriggerFree ? 1 : 0);
    s.awardNoWin.Add(first.isTriggerFree && base == 0 ? 1 : 0);
    s.baseSquare.Add(base * base);
    for (size_t n = 0; n < s.scatters.size(); ++n) s.scatters[n].Add(n == scatters ? 1 : 0);
  }
  return s;
}

// Every figure of the sheet that the rounds estimate lies within four standard errors of
// it. For a frequency the error is that of the exact probability; for a mean the sample's.
void ExpectAgreement(const ParSheet& x, const Sampled& s) {
  struct Row {
    std::string name;
    long double exact;
    const Mean* m;
    bool frequency;
  };
  std::vector<Row> rows = {
      {"paid RTP", x.paidRtp, &s.paid, false},
      {"base RTP", x.baseRtp, &s.base, false},
      {"free RTP", x.freeRtp, &s.free, false},
      {"hit frequency", x.hitFrequency, &s.hit, true},
      {"base hit frequency", x.baseHitFrequency, &s.baseHit, true},
      {"free game probability", x.freeGameProbability, &s.award, true},
      {"award without line win", x.base.freeGameWithoutLineWin, &s.awardNoWin, true},
      {"base second moment", x.base.secondMoment, &s.baseSquare, false},
      {"mean free spins", x.meanFreeSpins, &s.length, false},
      {"mean free game win", x.meanFreeGameWin, &s.gameWin, false},
      {"free game wins nothing", x.free.nothingWonProbability, &s.nothing, true},
      {"sticky wilds at the end", x.free.meanStickyWilds, &s.sticky, false},
      {"buy RTP", x.buyRtp, &s.buy, false},
      {"buy hit frequency", x.buy.hitFrequency, &s.buyHit, true},
  };
  for (size_t n = 0; n < 16; ++n) {
    rows.push_back({std::to_string(n) + " scatters", x.base.scatterCount[n], &s.scatters[n], true});
    rows.push_back(
        {std::to_string(n) + " scatters bought", x.buy.scatterCount[n], &s.buyScatters[n], true});
  }
  for (size_t k = 0; k < x.free.spinWin.size() && k < s.spinWin.size(); ++k)
    rows.push_back({"free spin " + std::to_string(k + 1), x.free.spinWin[k], &s.spinWin[k], false});
  for (size_t n = 0; n < x.free.lengthProbability.size() && n < s.lengths.size(); ++n)
    rows.push_back(
        {"length " + std::to_string(n), x.free.lengthProbability[n], &s.lengths[n], true});
  ASSERT_GT(s.length.n, 100) << "too few free games to compare";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto exact = static_cast<double>(r.exact);
    double se = r.m->se();
    if (r.frequency) se = std::sqrt(exact * (1 - exact) / r.m->n);
    // A mean of few heavy-tailed wins (late free spins) has no reliable standard error.
    if (r.m->n < (r.frequency ? 30 : 1000)) continue;
    EXPECT_LE(std::abs(r.m->mean() - exact), 4 * se + 1e-12)
        << "exact " << exact << ", sampled " << r.m->mean() << " +- " << se << " over " << r.m->n;
  }
}

GameTables Shipped() { return LoadGameTables(std::string(KORVU_SOURCE_DIR) + "/config/korvu"); }

// Computes the sheet of the shipped files changed by `change` and plays rounds against it.
void ExpectAgreementOn(const std::function<void(GameTables&)>& change, int paid, int bought,
                       uint64_t seed) {
  GameTables t = Shipped();
  change(t);
  ASSERT_TRUE(Validate(t).empty());
  const PlayTables play = PrepareTables(t);
  ParOptions options;
  options.enclose = false;  // the hand-worked games check the enclosure
  const ParOutcome exact = ComputeParSheet(play, options);
  ASSERT_TRUE(exact.ok()) << exact.infeasible.front();
  ExpectAgreement(exact.sheet, Sample(play, paid, bought, seed));
}

TEST(ParSheetTest, AgreesWithTheEnginesRoundsOnTheShippedFiles) {
  ExpectAgreementOn([](GameTables&) {}, 400000, 12000, 1);
}

// Free spins on no-win boards almost half the time: the sticky wilds of reels 4 and 5 then
// depend on the order of the boards. Short games keep it quick.
TEST(ParSheetTest, AgreesWithTheEnginesRoundsWithFreeSpinsOnNoWinBoards) {
  ExpectAgreementOn(
      [](GameTables& t) {
        ReelConfig& set = t.ReelConfigs[0];
        set.Free.Hit = 0.55;
        set.Normal.Hit = 0.6;
        set.WinFreeSpinCountWeight = {{1, 3}, {2, 1}};
        set.WinFreeSpinCountWeightTotal = 4;
      },
      200000, 20000, 2);
}

// Wilds drawn mostly as the high multipliers, and twice as many placeholders.
TEST(ParSheetTest, AgreesWithTheEnginesRoundsWithHeavyWildWeights) {
  ExpectAgreementOn(
      [](GameTables& t) {
        ReelConfig& set = t.ReelConfigs[0];
        for (ReelInfo* mode : {&set.Normal, &set.Free}) {
          mode->WildWeight = {10, 30, 60};
          for (size_t x = 1; x < 5; ++x) mode->Reel[x][mode->Reel[x].size() / 2] = 13;
          updateReelWeight(*mode);
        }
      },
      200000, 12000, 3);
}

// The mini game: four paylines, a symbol paying only for 4 in a row (so reels 1 to 5 all
// decide whether a board pays), free spins on no-win boards a third of the time.
TEST(ParSheetTest, AgreesWithTheEnginesRoundsOnTheMiniGame) {
  ExpectAgreementOn(
      [](GameTables& t) {
        t = testing::MiniTables();
        t.ReelConfigs[0].Free.Hit = 2.0 / 3;
        t.ReelConfigs[0].Normal.Hit = 0.75;
      },
      100000, 30000, 4);
}

// Game files that differ from the shipped ones in what an operator tunes (hit rates,
// weights, strips, the award): each sheet is exact (the tool's limits) and agrees with the
// engine's rounds. Free spins on both kinds of board with a wild on reel 1 couple reels 1,
// 4 and 5 through their sticky wilds, the case the joint reel states could not reach.
TEST(ParSheetTest, ExactForFilesAnOperatorTunes) {
  auto set = [](GameTables& t) -> ReelConfig& { return t.ReelConfigs[0]; };
  const struct {
    std::string name;
    std::function<void(GameTables&)> change;
  } cases[] = {
      {"free-spin hit 0.5, a wild on reel 1",
       [&](GameTables& t) {
         set(t).Free.Hit = 0.5;
         set(t).Normal.Reel[0][5] = 13;
       }},
      {"free-spin and base hit 1.0", [&](GameTables& t) { set(t).Normal.Hit = 1.0; }},
      {"other wild weights, free-spin hit 0.5",
       [&](GameTables& t) {
         set(t).Free.Hit = 0.5;
         set(t).Free.WildWeight = {10, 30, 60};
         set(t).Normal.WildWeight = {50, 30, 20};
         updateReelWeight(set(t).Free);
         updateReelWeight(set(t).Normal);
       }},
      {"reel 3 of one symbol, free-spin hit 0.5",
       [&](GameTables& t) {
         set(t).Free.Hit = 0.5;
         for (ReelInfo* mode : {&set(t).Normal, &set(t).Free}) {
           mode->Reel[2].assign(10, 5);
           mode->ReelWeight[2].assign(10, 1);
           updateReelWeight(*mode);
         }
       }},
      {"another award table, free-spin hit 0.5",
       [&](GameTables& t) {
         set(t).Free.Hit = 0.5;
         set(t).WinFreeSpinCountWeight = {{2, 50}, {4, 30}, {5, 20}};
         set(t).WinFreeSpinCountWeightTotal = 100;
       }},
  };
  uint64_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameTables t = Shipped();
    c.change(t);
    ASSERT_TRUE(Validate(t).empty());
    const PlayTables play = PrepareTables(t);
    const ParOutcome exact = ComputeParSheet(play);  // the tool's limits, with the enclosure
    ASSERT_TRUE(exact.ok()) << exact.infeasible.front();
    EXPECT_LT(exact.sheet.errorBound, 1e-9L);
    ExpectAgreement(exact.sheet, Sample(play, 150000, 6000, ++seed));
  }
}

// Each shipped RTP variant's sheet agrees with the engine's rounds on its files (the default
// variant's own test above plays more rounds).
TEST(ParSheetTest, AgreesWithTheEnginesRoundsOnEveryShippedVariant) {
  const std::string dir = std::string(KORVU_SOURCE_DIR) + "/config/korvu";
  uint64_t seed = 20;
  for (int64_t rtp : ReelSetVariants(dir)) {
    if (rtp == kDefaultRtp) continue;
    SCOPED_TRACE(ReelSetFile(rtp));
    const GameTables t = LoadGameTables(dir, ReelSetFile(rtp));
    ASSERT_TRUE(Validate(t).empty());
    const PlayTables play = PrepareTables(t);
    ParOptions options;
    options.enclose = false;
    const ParOutcome exact = ComputeParSheet(play, options);
    ASSERT_TRUE(exact.ok()) << exact.infeasible.front();
    ExpectAgreement(exact.sheet, Sample(play, 150000, 6000, ++seed));
  }
}

}  // namespace
}  // namespace korvu::engine
