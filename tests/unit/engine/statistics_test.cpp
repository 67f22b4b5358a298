// Draws follow their weights (chi-square with a fixed seed), and the simulator plays the
// same rounds as the round driver.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/round_driver.h"
#include "engine/simulation.h"
#include "mini_game.h"

namespace korvu::engine {
namespace {

// Chi-square statistic of observed counts against weights; zero-weight cells must be empty.
double ChiSquare(const std::vector<uint64_t>& observed, const std::vector<int64_t>& weights,
                 int& dof) {
  double total_weight = 0;
  uint64_t n = 0;
  for (size_t i = 0; i < weights.size(); ++i) {
    total_weight += static_cast<double>(weights[i]);
    n += observed[i];
  }
  double chi = 0;
  dof = -1;
  for (size_t i = 0; i < weights.size(); ++i) {
    if (weights[i] == 0) {
      EXPECT_EQ(observed[i], 0u) << "cell " << i << " has weight 0";
      continue;
    }
    const double expected = static_cast<double>(n) * static_cast<double>(weights[i]) / total_weight;
    chi += (static_cast<double>(observed[i]) - expected) *
           (static_cast<double>(observed[i]) - expected) / expected;
    ++dof;
  }
  return chi;
}

// A generous bound: the mean plus eight standard deviations of the distribution.
double Bound(int dof) { return dof + 8 * std::sqrt(2.0 * dof); }

TEST(StatisticsTest, ReelStopsFollowTheirWeights) {
  GameTables t = testing::MiniTables();
  ReelInfo& normal = t.ReelConfigs[0].Normal;
  normal.ReelWeight[0] = {1, 2, 3, 4, 0, 6, 7, 8, 9};
  normal.ReelWeight[3] = {50, 1, 1, 1, 1, 1, 1, 1, 30};
  updateReelWeight(normal);
  Engine engine(std::move(t), 1);
  const PreparedMode& mode = engine.Play().sets[0].normal;
  FastRandom random(2024);
  std::vector<uint64_t> stops0(9), stops3(9);
  const std::vector<int64_t>& strip0 = engine.Tables().ReelConfigs[0].Normal.Reel[0];
  const std::vector<int64_t>& strip3 = engine.Tables().ReelConfigs[0].Normal.Reel[3];
  for (int i = 0; i < 400000; ++i) {
    Board board{};
    GetCardCore(random, mode, board);
    // Each strip window is unique here, so the window names the stop.
    for (size_t j = 0; j < 9; ++j) {
      if (board[0] == std::array<int64_t, 3>{strip0[j], strip0[(j + 1) % 9], strip0[(j + 2) % 9]})
        ++stops0[j];
      if (board[3] == std::array<int64_t, 3>{strip3[j], strip3[(j + 1) % 9], strip3[(j + 2) % 9]})
        ++stops3[j];
    }
  }
  int dof = 0;
  {
    const double chi = ChiSquare(stops0, engine.Tables().ReelConfigs[0].Normal.ReelWeight[0], dof);
    EXPECT_LT(chi, Bound(dof));
  }
  {
    const double chi = ChiSquare(stops3, engine.Tables().ReelConfigs[0].Normal.ReelWeight[3], dof);
    EXPECT_LT(chi, Bound(dof));
  }
}

TEST(StatisticsTest, WildDrawsFollowTheirWeights) {
  GameTables t = testing::MiniTables();
  t.ReelConfigs[0].Free.WildWeight = {5, 0, 5};
  updateReelWeight(t.ReelConfigs[0].Free);
  Engine engine(std::move(t), 1);
  const PreparedMode& mode = engine.Play().sets[0].free;
  FastRandom random(77);
  std::vector<uint64_t> counts(3);
  for (int i = 0; i < 200000; ++i)
    ++counts[static_cast<size_t>(getRandomWildMul(random, mode) - 13)];
  int dof = 0;
  {
    const double chi = ChiSquare(counts, {5, 0, 5}, dof);
    EXPECT_LT(chi, Bound(dof));
  }

  // The boundary draws of the walk: 0..4 give 13, 5..9 give 15.
  testing::ScriptedRandom edges({0, 4, 5, 9});
  EXPECT_EQ(getRandomWildMul(edges, mode), 13);
  EXPECT_EQ(getRandomWildMul(edges, mode), 13);
  EXPECT_EQ(getRandomWildMul(edges, mode), 15);
  EXPECT_EQ(getRandomWildMul(edges, mode), 15);
}

TEST(StatisticsTest, FreeSpinCountsFollowTheirWeights) {
  GameTables t = LoadGameTables(std::string(KORVU_SOURCE_DIR) + "/config/korvu");
  Engine engine(std::move(t), 1);
  const PreparedSet& set = engine.Play().sets[0];
  FastRandom random(5);
  std::vector<uint64_t> counts(set.award.size());
  std::vector<int64_t> weights;
  for (const auto& [spins, weight] : set.award) weights.push_back(weight);
  for (int i = 0; i < 300000; ++i) {
    const int64_t spins = drawFreeSpinCount(random, set);
    for (size_t k = 0; k < set.award.size(); ++k) {
      if (set.award[k].first == spins) ++counts[k];
    }
  }
  int dof = 0;
  {
    const double chi = ChiSquare(counts, weights, dof);
    EXPECT_LT(chi, Bound(dof));
  }
}

// Plays the same rounds through the round driver (documents, session) and through the
// simulator's round player, each with a source seeded alike, and compares every win.
TEST(StatisticsTest, RoundDriverAndSimulatorPlayTheSameRounds) {
  constexpr uint64_t kSeed = 12345;
  constexpr uint64_t kProSeed = 678;
  for (bool buy : {false, true}) {
    SCOPED_TRACE(buy ? "bought features" : "paid spins");
    GameTables t = LoadGameTables(std::string(KORVU_SOURCE_DIR) + "/config/korvu");
    Engine engine(std::move(t), kProSeed);
    SeededRandom random(kSeed);
    player::Session slot = player::Session::Fresh("KORVU", "sim", "");
    RoundPlayer player(engine.Play(), kSeed, kProSeed, 0.5);
    int free_games = 0;
    const int rounds = buy ? 300 : 20000;
    for (int r = 0; r < rounds; ++r) {
      const RoundTotals expected = buy ? player.PlayBoughtRound() : player.PlayPaidRound();
      spin::SpinLogicReq req;
      req.set_bet(0.5);
      req.set_stype(buy ? 2 : 0);
      RoundTotals got;
      for (bool first = true; first || slot.fg_count > 0; first = false) {
        RoundStep step = SpinLogicRealAxis(engine, RoundOf(slot), req, random);
        const spin::SpinLogicRet& ret = step.ret;
        slot.data = ret.data();
        slot.fg_count = ret.fgcount();
        slot.status = ret.status();
        slot.memo = std::move(step.memo);
        (first ? got.baseWin : got.freeWin) += ret.win();
        if (!first) ++got.freeSpins;
        req.set_stype(0);
      }
      ASSERT_EQ(got.baseWin, expected.baseWin) << "round " << r;
      ASSERT_EQ(got.freeWin, expected.freeWin) << "round " << r;
      ASSERT_EQ(got.freeSpins, expected.freeSpins) << "round " << r;
      free_games += expected.triggered ? 1 : 0;
    }
    EXPECT_GT(free_games, buy ? rounds - 1 : 20);
  }
}

TEST(StatisticsTest, SimulationIsReproducibleWhateverTheThreads) {
  GameTables t = LoadGameTables(std::string(KORVU_SOURCE_DIR) + "/config/korvu");
  Engine engine(std::move(t), 1);
  SimOptions options;
  options.rounds = 3'000'000;
  options.seed = 9;
  options.threads = 1;
  const SimStats one = Simulate(engine.Play(), options);
  options.threads = 3;
  const SimStats three = Simulate(engine.Play(), options);
  EXPECT_EQ(one.rounds, options.rounds);
  EXPECT_EQ(one.totalWin, three.totalWin);
  EXPECT_EQ(one.freeGames, three.freeGames);
  EXPECT_EQ(one.bands, three.bands);
  EXPECT_GT(one.freeGames, 0u);
}

}  // namespace
}  // namespace korvu::engine
