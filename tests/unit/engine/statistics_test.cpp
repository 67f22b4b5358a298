// Draws follow their weights (chi-square with a fixed seed or key), and the simulator
// plays the same rounds as the round driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "engine/round_driver.h"
#include "engine/simulation.h"
#include "mini_game.h"
#include "random_reference.h"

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
  // Starting at -1 makes the result the number of cells with weight, less one: the weights 5, 0, 5
  // give 1.
  dof = -1;
  for (size_t i = 0; i < weights.size(); ++i) {
    if (weights[i] == 0) {
      EXPECT_EQ(observed[i], 0u) << "cell " << i << " has weight 0";
      continue;
    }
    // The cell's share of all draws: with 200000 draws and weights 5, 0, 5 each outer cell expects
    // 100000. Cells of weight 0 were skipped above, as they would divide by zero here.
    const double expected = static_cast<double>(n) * static_cast<double>(weights[i]) / total_weight;
    chi += (static_cast<double>(observed[i]) - expected) *
           (static_cast<double>(observed[i]) - expected) / expected;
    ++dof;
  }
  return chi;
}

// A generous bound: the mean plus eight standard deviations of the distribution.
double Bound(int dof) { return dof + 8 * std::sqrt(2.0 * dof); }

// Upper tail of the chi-square distribution with `dof` degrees of freedom at `chi`: the
// regularised incomplete gamma function Q(dof / 2, chi / 2), by its series below a + 1 and
// its continued fraction above.
double ChiSquareTail(double chi, int dof) {
  const double a = dof / 2.0;
  const double x = chi / 2.0;
  // Returning early keeps log(0) out of the next line; the whole distribution lies above 0, so the
  // tail is 1.
  if (x <= 0) return 1;
  // This is x^a * e^-x / gamma(a), formed from logarithms because the separate factors overflow a
  // double for large dof: with 1000 degrees of freedom, a is 500.
  const double lead = std::exp(-x + a * std::log(x) - std::lgamma(a));
  if (x < a + 1) {
    double term = 1 / a;
    double sum = term;
    // Each term is the previous one times x / (a + n). The sum gives the lower part of the
    // distribution, so the return takes it from 1.
    for (int n = 1; n < 100000 && term > sum * 1e-17; ++n) {
      term *= x / (a + n);
      sum += term;
    }
    return 1 - sum * lead;
  }
  // Stands in for a zero denominator in the fraction, so that the divisions below stay finite; its
  // inverse is the very large start value of c.
  constexpr double kTiny = 1e-300;
  // Since x is at least a + 1 here, b starts at 2 or more. For 2 degrees of freedom and chi 9.210,
  // a is 1 and x is 4.605: h starts at 1 / x, the first factor is 1, and h * lead is e^-4.605,
  // about 0.01.
  double b = x + 1 - a;
  double c = 1 / kTiny;
  double d = 1 / b;
  double h = d;
  for (int i = 1; i < 100000; ++i) {
    const double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = b + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1 / d;
    const double delta = d * c;
    h *= delta;
    // Doubles next to 1 differ from it by more than 1e-16, so this stops only once the factor is
    // exactly 1; the loop limit covers a factor that keeps flickering.
    if (std::fabs(delta - 1) < 1e-16) break;
  }
  return h * lead;
}

TEST(StatisticsTest, ChiSquareTailMatchesPublishedCriticalValues) {
  // The 99% and 50% points of the chi-square distribution from the usual tables.
  const struct {
    double chi;
    int dof;
    double tail;
  } cases[] = {{6.635, 1, 0.01},     {9.210, 2, 0.01}, {11.345, 3, 0.01},  {23.209, 10, 0.01},
               {135.807, 100, 0.01}, {0.455, 1, 0.5},  {99.334, 100, 0.5}, {1106.969, 1000, 0.01}};
  // The table reaches both methods: 0.455 with 1 degree of freedom and 99.334 with 100 go through
  // the series, the 1% points through the continued fraction. The tolerance is relative, 0.0001
  // for a tail of 0.01.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dof);
    EXPECT_NEAR(ChiSquareTail(c.chi, c.dof), c.tail, c.tail * 0.01);
  }
}

TEST(StatisticsTest, ReelStopsFollowTheirWeights) {
  GameTables t = testing::MiniTables();
  ReelInfo& normal = t.ReelConfigs[0].Normal;
  // The 0 at stop 4 checks that a stop without weight never comes up, while the weights of reel 4
  // below test a very uneven strip.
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
      // The window wraps round the strip: stop 8 shows symbols 8, 0 and 1. If two windows were
      // equal, one board would be counted for both stops.
      if (board[0] == std::array<int64_t, 3>{strip0[j], strip0[(j + 1) % 9], strip0[(j + 2) % 9]})
        ++stops0[j];
      if (board[3] == std::array<int64_t, 3>{strip3[j], strip3[(j + 1) % 9], strip3[(j + 2) % 9]})
        ++stops3[j];
    }
  }
  int dof = 0;
  {
    // Eight stops have weight, so dof is 7 and the bound about 36.9; reel 4 has nine, which gives
    // 8 + 8 * 4 = 40.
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
  // The wilds 13, 14 and 15 map to cells 0, 1 and 2 by subtracting 13, so the counts rely on the
  // draw returning nothing else.
  for (int i = 0; i < 200000; ++i)
    ++counts[static_cast<size_t>(getRandomWildMul(random, mode) - 13)];
  int dof = 0;
  {
    const double chi = ChiSquare(counts, {5, 0, 5}, dof);
    EXPECT_LT(chi, Bound(dof));
  }

  // The boundary draws of the walk: 0..4 give 13, 5..9 give 15.
  testing::ScriptedRandom edges({0, 4, 5, 9});
  // The weights 5, 0, 5 total 10. The 14 has no width, so the first draw past the 13 goes straight
  // to the 15.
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
      // The cell is found by its number of spins, so the tally is right only while no two award
      // entries share a number.
      if (set.award[k].first == spins) ++counts[k];
    }
  }
  int dof = 0;
  {
    const double chi = ChiSquare(counts, weights, dof);
    EXPECT_LT(chi, Bound(dof));
  }
}

// One bounded range of the game: its cells' weights and a draw that returns the cell.
struct GameRange {
  std::string name;
  // Relative weights, which need not sum to 1; they are doubles so that a hit rate such as a
  // fraction of 1 fits as well.
  std::vector<double> weights;
  // Must return an index below weights.size(); a draw that matches no cell returns the size
  // itself, which the loop at the end rejects.
  std::function<size_t()> draw;
  int draws;
};

// Every bounded range the server draws, each through the production path (the named
// stream and the engine function that uses it), from the strong generator with a fixed
// key sequence so that the outcome is the same on every run. Each must pass chi-square at
// the 99% level, and a cell of weight 0 must stay empty.
TEST(StatisticsTest, StrongGeneratorDrawsEveryRangeOfTheGameByItsWeights) {
  GameTables t = LoadGameTables(std::string(KORVU_SOURCE_DIR) + "/config/korvu");
  Engine engine(std::move(t), 1);
  const PreparedSet& set = engine.Play().sets[0];
  testing::KeySequence keys;
  // A constant time, like the fixed keys, keeps anything taken from the clock the same on every
  // run.
  auto clock = [] { return int64_t{1'700'000'000'000'000'000}; };
  RandomRegistry registry(keys.Source(), clock);
  registry.InitDefaultStreams();
  Random random(registry, "", false, true);
  ProGenerator pro(keys.Source(), clock);

  // The draws hold references to random, pro and set, which are declared earlier and so outlive
  // this list.
  std::vector<GameRange> ranges;
  for (const PreparedMode* mode : {&set.normal, &set.free}) {
    const std::string m = mode == &set.normal ? "base " : "free ";
    for (size_t i = 0; i < kReels; ++i) {
      // The reference leads into the engine's own data, so the lambda may keep it after this
      // iteration; the loop variables i and mode are captured by value.
      const PreparedReel& reel = mode->reels[i];
      const std::vector<int64_t>& w = mode->info->ReelWeight[i];
      ranges.push_back(
          {m + "reel " + std::to_string(i + 1) + " stop", std::vector<double>(w.begin(), w.end()),
           [&random, &reel, i] { return reel.Stop(random.Intn(reel.total, kColumnStreams[i])); },
           1'500'000});
    }
    // With a rate of 0 or 1 one of the two cells would have no weight, leaving 0 degrees of
    // freedom, and the check at the end would fail.
    if (mode->hit > 0 && mode->hit < 1) {
      ranges.push_back(
          {m + "hit draw",
           {mode->hit, 1 - mode->hit},
           [&random, mode] { return random.Float64(kStreamWin) < mode->hit ? 0u : 1u; },
           2'000'000});
    }
    ranges.push_back(
        {m + "wild", std::vector<double>(mode->wildWeight.begin(), mode->wildWeight.end()),
         [&random, mode] {
           // The symbol is turned back into its position among the mode's wilds; one that is not
           // in the list gives the size.
           const int64_t w = getRandomWildMul(random, *mode);
           return static_cast<size_t>(std::find(mode->wild.begin(), mode->wild.end(), w) -
                                      mode->wild.begin());
         },
         1'000'000});
  }
  // The hit draw compares a fraction with the mode's rate: the fractions are uniform.
  ranges.push_back({"fractions in 1000 bins", std::vector<double>(1000, 1.0),
                    [&random] { return static_cast<size_t>(random.Float64(kStreamWin) * 1000); },
                    2'000'000});
  std::vector<double> award;
  for (const auto& [spins, weight] : set.award) award.push_back(static_cast<double>(weight));
  ranges.push_back({"free-spin award", award,
                    [&random, &set] {
                      // An unknown number of spins leaves k at the size of the award table, so it
                      // fails the range check instead of being counted in a wrong cell.
                      const int64_t spins = drawFreeSpinCount(random, set);
                      size_t k = 0;
                      while (k < set.award.size() && set.award[k].first != spins) ++k;
                      return k;
                    },
                    2'000'000});
  ranges.push_back(
      {"row of an inserted scatter",
       {1, 1, 1},
       [&random] { return static_cast<size_t>(random.Intn(kRows, kStreamFreeSpinCount)); },
       1'000'000});
  ranges.push_back({"no-win reel without scatters",
                    {1, 1, 1},
                    [&pro] { return static_cast<size_t>(pro.Intn(3)); },
                    1'000'000});
  ranges.push_back({"no-win replacement symbol", std::vector<double>(kOrdinaryCard.size(), 1.0),
                    [&pro] { return static_cast<size_t>(pro.Intn(kOrdinaryCard.size())); },
                    1'000'000});
  // A no-win board keeps 8 to 11 candidate symbols (reel 1 shows at most three).
  for (size_t n = 8; n <= kOrdinaryCard.size(); ++n) {
    // The full width is kept for each n, so a symbol beyond the first n candidates lands in a cell
    // of weight 0 and is reported. Symbol s is counted in cell s - 1: with n = 8, cells 8 and up
    // must stay empty.
    std::vector<double> weights(kOrdinaryCard.size(), 0.0);
    std::fill_n(weights.begin(), n, 1.0);
    ranges.push_back(
        {"no-win candidates " + std::to_string(n), weights,
         [&pro, n] { return static_cast<size_t>(getRandRangeKey(pro, kOrdinaryCard, n) - 1); },
         500'000});
  }

  // Ranges that share a stream or the pro generator use its values one after another, so adding,
  // moving or resizing one changes the draws of later ones. At the 99% level a correct generator
  // still fails about one range in a hundred, so such a change can turn up a chance failure.
  for (const GameRange& r : ranges) {
    SCOPED_TRACE(r.name);
    std::vector<uint64_t> observed(r.weights.size());
    for (int k = 0; k < r.draws; ++k) {
      const size_t cell = r.draw();
      ASSERT_LT(cell, observed.size());
      ++observed[cell];
    }
    double total = 0;
    for (double w : r.weights) total += w;
    double chi = 0;
    int dof = -1;
    // The same sum as in ChiSquare, repeated here because these weights are doubles and a hit rate
    // would be lost in an integer.
    for (size_t i = 0; i < observed.size(); ++i) {
      if (r.weights[i] == 0) {
        EXPECT_EQ(observed[i], 0u) << "cell " << i << " has weight 0";
        continue;
      }
      const double expected = r.draws * r.weights[i] / total;
      const double diff = static_cast<double>(observed[i]) - expected;
      chi += diff * diff / expected;
      ++dof;
    }
    ASSERT_GE(dof, 1);
    // The exact tail is used here in place of Bound, which makes this test far stricter than the
    // ones above.
    EXPECT_GT(ChiSquareTail(chi, dof), 0.01)
        << "chi-square " << chi << " with " << dof << " degrees of freedom";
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
    // The generators run on through all rounds and are not reseeded, so one draw more or less on
    // either side shifts everything after it. The test thus also holds both paths to the same
    // order of draws.
    SeededRandom random(kSeed);
    player::Session slot = player::Session::Fresh("KORVU", "sim", "");
    // The last argument matches the bet of 0.5 set in the request below; the wins can be compared
    // directly only while the two agree.
    RoundPlayer player(engine.Play(), kSeed, kProSeed, 0.5);
    int free_games = 0;
    const int rounds = buy ? 300 : 20000;
    for (int r = 0; r < rounds; ++r) {
      // One call plays the simulator's whole round with its free spins, while the driver below
      // needs a request for each spin.
      const RoundTotals expected = buy ? player.PlayBoughtRound() : player.PlayPaidRound();
      spin::SpinLogicReq req;
      req.set_bet(0.5);
      req.set_stype(buy ? 2 : 0);
      RoundTotals got;
      // The first pass is the paid or bought spin; the loop then goes on until the session has no
      // free spins left, so a round without an award takes one pass.
      for (bool first = true; first || slot.fg_count > 0; first = false) {
        RoundStep step = SpinLogicRealAxis(engine, RoundOf(slot), req, random);
        const spin::SpinLogicRet& ret = step.ret;
        // The next call sees only what is copied back into the session here; a field left out
        // would let the driver continue from an old state.
        slot.data = ret.data();
        slot.fg_count = ret.fgcount();
        slot.status = ret.status();
        slot.memo = std::move(step.memo);
        (first ? got.baseWin : got.freeWin) += ret.win();
        if (!first) ++got.freeSpins;
        // Only the opening request may carry the purchase type 2; the free spins that follow are
        // sent as type 0.
        req.set_stype(0);
      }
      // The first difference ends the test, because both sides draw from running sequences and
      // later rounds would no longer correspond.
      ASSERT_EQ(got.baseWin, expected.baseWin) << "round " << r;
      ASSERT_EQ(got.freeWin, expected.freeWin) << "round " << r;
      ASSERT_EQ(got.freeSpins, expected.freeSpins) << "round " << r;
      free_games += expected.triggered ? 1 : 0;
    }
    // For purchases this means all 300 rounds triggered. For paid spins more than 20 triggers are
    // enough to show that free-spin wins were compared too.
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
  // Only the number of threads differs from the first run, so the result may depend neither on how
  // the rounds are shared out nor on which thread finishes first.
  const SimStats three = Simulate(engine.Play(), options);
  EXPECT_EQ(one.rounds, options.rounds);
  EXPECT_EQ(one.totalWin, three.totalWin);
  EXPECT_EQ(one.freeGames, three.freeGames);
  EXPECT_EQ(one.bands, three.bands);
  // Without a free game in the run, the equal counts above would say nothing about that part of
  // the simulation.
  EXPECT_GT(one.freeGames, 0u);
}

}  // namespace
}  // namespace korvu::engine
