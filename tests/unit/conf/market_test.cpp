// Rule files: the shipped markets read as documented; an unknown market and every kind of bad
// rule are refused with a message naming the market and the rule.
#include "conf/market.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace korvu::conf {
namespace {

// Pins values in the rule files under conf, so changing one of those rules means changing this
// test too. The market `none` still carries working values, such as an idle timeout of 300
// seconds.
TEST(MarketRulesTest, ShippedMarkets) {
  const std::string conf_dir = std::string(KORVU_SOURCE_DIR) + "/conf";
  const MarketRules none = LoadMarket("none", conf_dir);
  EXPECT_TRUE(none.IsNone());
  EXPECT_EQ(none.MinRoundMs, 0);
  EXPECT_EQ(none.IdleTimeoutS, 300);
  EXPECT_TRUE(none.FeatureBuy);

  const MarketRules uk = LoadMarket("uk", conf_dir);
  EXPECT_EQ(uk.Name, "uk");
  EXPECT_EQ(uk.MinRoundMs, 2500);
  EXPECT_TRUE(uk.SessionFigures);
  // Only the presence of a reality check is required, so its interval can be changed in the rule
  // file without touching this test.
  EXPECT_GT(uk.RealityCheckMs, 0);
  EXPECT_FALSE(uk.CelebrateSmallWins);
  EXPECT_TRUE(uk.FeatureBuy);

  const MarketRules de = LoadMarket("germany", conf_dir);
  EXPECT_EQ(de.MinRoundMs, 5000);
  EXPECT_EQ(de.MaxStake, 1);
  EXPECT_FALSE(de.FeatureBuy);
  EXPECT_TRUE(de.ShowRtp);

  const MarketRules on = LoadMarket("ontario", conf_dir);
  EXPECT_EQ(on.Name, "ontario");
  EXPECT_EQ(on.MinRoundMs, 0);
}

// A market given as a path is read from that file, and its name is the file name without
// extension: quick.yml gives `quick`. The nonexistent directory shows that an absolute path
// doesn't depend on the second argument. Rule names ignore case, as `minroundms` shows.
TEST(MarketRulesTest, RuleFileByPath) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvu-market-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "quick.yml") << "minroundms: 300\nRealityCheckMs: 1500\n";
  const MarketRules m = LoadMarket((dir / "quick.yml").string(), "/nonexistent");
  EXPECT_EQ(m.Name, "quick");
  EXPECT_EQ(m.MinRoundMs, 300);
  EXPECT_EQ(m.RealityCheckMs, 1500);
  // A relative path is resolved against the directory passed in, not the process's working
  // directory.
  const MarketRules rel = LoadMarket("./quick.yml", dir.string());
  EXPECT_EQ(rel.MinRoundMs, 300);
  std::filesystem::remove_all(dir);
}

// Each case feeds one bad text straight to the parser under the market name x. The limits are
// inclusive: a pace of 60000 is in range and 60001 is not, and idle time runs from 30 to 3600. A
// fraction is refused rather than rounded. Flags must be true or false, so 1 is refused here,
// although DecodeYaml takes 1 for a flag. NaN needs its own case because every ordered comparison
// with it is false, so a plain `< 0` test would let it through.
TEST(MarketRulesTest, RefusedNamingMarketAndRule) {
  const struct {
    const char* name;
    const char* yaml;
    const char* message;  // a part of the message
  } cases[] = {
      {"unknown rule", "MinRoundMs: 2500\nAutoplay: false\n", "market x: unknown rule Autoplay"},
      {"not a number", "MinRoundMs: fast\n", "rule MinRoundMs is 'fast', not a whole number"},
      {"fraction", "MinRoundMs: 2500.5\n", "rule MinRoundMs is '2500.5'"},
      {"negative pace", "MinRoundMs: -1\n", "rule MinRoundMs is -1; it must be 0 to 60000"},
      {"pace too long", "MinRoundMs: 60001\n", "rule MinRoundMs is 60001"},
      {"negative stake", "MaxStake: -1\n", "rule MaxStake is -1"},
      {"stake not a number", "MaxStake: .nan\n", "rule MaxStake"},
      {"flag", "FeatureBuy: maybe\n", "rule FeatureBuy is 'maybe'; it must be true or false"},
      {"flag as number", "SessionFigures: 1\n", "rule SessionFigures is '1'"},
      {"reality check too short", "RealityCheckMs: 50\n", "rule RealityCheckMs is 50"},
      {"idle too short", "IdleTimeoutS: 10\n", "rule IdleTimeoutS is 10; it must be 30 to 3600 seconds"},
      {"idle too long", "IdleTimeoutS: 3601\n", "rule IdleTimeoutS is 3601"},
      {"a list", "MinRoundMs: [1, 2]\n", "rule MinRoundMs must be a single value"},
      {"not a map", "- MinRoundMs\n", "must be a map of rules"},
      {"not YAML", "MinRoundMs: [\n", "not YAML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ADD_FAILURE records that no exception came and lets the remaining cases run. Only
    // MarketError is caught, so an exception of another type fails the whole test.
    try {
      ParseMarketRules("x", c.yaml);
      ADD_FAILURE() << "accepted";
    } catch (const MarketError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // An empty file is a market with no rules of its own.
  EXPECT_EQ(ParseMarketRules("empty", "").MinRoundMs, 0);
}

// The directory is the real one, so the refusal comes from the name and not from a missing folder.
TEST(MarketRulesTest, UnknownMarket) {
  try {
    LoadMarket("atlantis", std::string(KORVU_SOURCE_DIR) + "/conf");
    ADD_FAILURE() << "accepted";
  } catch (const MarketError& e) {
    EXPECT_NE(std::string(e.what()).find("market atlantis: unknown market"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace korvu::conf
