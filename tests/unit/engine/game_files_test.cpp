/*
 * Tests the path from the game's configuration files to a usable engine: loading, the lines
 * printed on failure, validation, and the weighted choice of reel stops and reel sets. The loading
 * tests work on a private copy of the shipped files, damage one or two of them and look at both
 * the tables and the captured output. Loading carries on after a bad file and leaves gaps in the
 * tables; Validate then lists these as text, and the Engine constructor throws on tables that have
 * faults. The validation tests skip the files and break tables built in code.
 */
#include "engine/game_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "engine/engine.h"
#include "mini_game.h"

namespace korvu::engine {
namespace {

namespace fs = std::filesystem;

const std::string kShippedDir = std::string(KORVU_SOURCE_DIR) + "/config/korvu";

// A temporary tree <root>/srv/game/bin with the game files in <root>/srv/config/korvu.
class GameFilesTest : public ::testing::Test {
 protected:
  // The process id and the test's name go into the path, so tests running at the same time do not
  // share a tree. The files are copied because tests overwrite or remove them.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("korvu_engine_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "srv/game/bin");
    fs::create_directories(Dir());
    for (const char* name : {"gameConf.json", "oddConf.json", "rtp_98.json"}) {
      fs::copy_file(kShippedDir + "/" + name, Dir() / name);
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path Dir() const { return root_ / "srv/config/korvu"; }
  // The temporary stream truncates the old file and closes at the end of the statement, so the
  // text is on disk before a load begins.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(Dir() / name) << text;
  }

  // Loads through the working-directory rule and returns what was printed.
  GameTables LoadCapturing(std::string& printed) {
    ::testing::internal::CaptureStdout();
    // Init gets the bin directory and finds the files two levels up, under config/korvu. It has to
    // run between the start and the end of the capture, or its error lines would miss the string.
    GameTables t = Init((root_ / "srv/game/bin").string());
    printed = ::testing::internal::GetCapturedStdout();
    return t;
  }

  fs::path root_;
};

TEST_F(GameFilesTest, ShippedFilesLoadFromTheWorkingDirectoryRuleAndPass) {
  std::string printed;
  GameTables t = LoadCapturing(printed);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(Validate(t), std::vector<std::string>{});
  ASSERT_EQ(t.ReelConfigs.size(), 1u);
  EXPECT_EQ(t.ReelConfigs[0].Normal.Col, 3);
  EXPECT_EQ(t.ReelConfigs[0].Normal.AllWeight.size(), 5u);
  EXPECT_GT(t.ReelConfigs[0].WinFreeSpinCountWeightTotal, 0);
  EXPECT_EQ(t.allWeight, t.ReelConfigs[0].Weight);
  Engine engine(std::move(t), 1);  // builds without complaint
}

TEST_F(GameFilesTest, MissingFilePrintsOneLineAndLoadingGoesOn) {
  fs::remove(Dir() / "oddConf.json");
  std::string printed;
  GameTables t = LoadCapturing(printed);
  // Searching backwards from position 0 can match at the very start and nowhere else, which makes
  // this a prefix test.
  EXPECT_EQ(printed.rfind("Error opening file: ", 0), 0u) << printed;
  EXPECT_NE(printed.find((Dir() / "oddConf.json").string()), std::string::npos) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
  EXPECT_EQ(t.OddConfigs.BaseBet, 0);
  EXPECT_TRUE(t.OddConfigs.Odds.empty());
  EXPECT_FALSE(t.GameConfigs.Paylines.empty());
  // The missing file shows up a second time here: BaseBet kept its default of 0, which Validate
  // refuses.
  const auto faults = Validate(t);
  EXPECT_NE(std::find(faults.begin(), faults.end(), "baseBet must be above 0, got 0"),
            faults.end());
}

TEST_F(GameFilesTest, ExactNamesAndStopAtTheFirstBadMember) {
  Write(
      "gameConf.json",
      R"({"WildMul":[1,2,3],"paylines":[[1,1,1,1,1]],"wildMul":[4,"x"],"scatter":{"first":{"min":3}}})");
  Write("oddConf.json", R"({"odds":{"1":{"3":5}},"baseBet":"20"})");
  std::string printed;
  GameTables t = LoadCapturing(printed);
  // The 4 ahead of the bad "x" is not kept either, so a list that fails midway leaves the table
  // empty.
  EXPECT_TRUE(t.GameConfigs.WildMul.empty());        // WildMul is not wildMul
  EXPECT_EQ(t.GameConfigs.Paylines.size(), 1u);      // read before the fault
  EXPECT_TRUE(t.GameConfigs.Scatter.First.empty());  // after the fault
  EXPECT_EQ(t.OddConfigs.Odds.at(1).at(3), 5);
  // The quoted "20" is text, not a number, so BaseBet keeps its default. With gameConf.json also
  // broken, two lines are printed, one for each file.
  EXPECT_EQ(t.OddConfigs.BaseBet, 0);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2);
  EXPECT_EQ(printed.rfind("Error decoding JSON: ", 0), 0u) << printed;
}

TEST_F(GameFilesTest, ReelSetNamesIgnoreCaseAndBadValuesStayEmpty) {
  Write(
      "rtp_98.json",
      R"({"WEIGHT":7,"Normal":{"HIT":0.5,"col":5,"reel":[[1,2,3,4]],"reelweight":[[0,5,0,5]],"wild":"x"},)"
      R"("winFreeSpinCountWeight":{"1":3,"2":1},"free":{"hit":1.5}})");
  std::string printed;
  GameTables t = LoadCapturing(printed);
  const ReelConfig& set = t.ReelConfigs.at(0);
  EXPECT_EQ(set.Weight, 7);
  EXPECT_EQ(set.Normal.Hit, 0.5);
  // The file says 5, yet the window height stays 3: col is not taken from the file.
  EXPECT_EQ(set.Normal.Col, 3);
  EXPECT_TRUE(set.Normal.Wild.empty());
  // The total is derived from the strip's weights, 0 + 5 + 0 + 5 = 10, just as the award total
  // below is 3 + 1 = 4.
  EXPECT_EQ(set.Normal.AllWeight, std::vector<int64_t>{10});
  EXPECT_EQ(set.Free.Hit, 1.5);  // read although the bad value came before it
  EXPECT_EQ(set.WinFreeSpinCountWeightTotal, 4);
  EXPECT_EQ(t.allWeight, 7);
  EXPECT_EQ(printed.rfind("Error decoding JSON: ", 0), 0u) << printed;
}

TEST_F(GameFilesTest, NotJsonLeavesTheTablesEmpty) {
  Write("rtp_98.json", "{not json");
  std::string printed;
  GameTables t = LoadCapturing(printed);
  EXPECT_EQ(printed.rfind("Error decoding JSON: ", 0), 0u) << printed;
  ASSERT_EQ(t.ReelConfigs.size(), 1u);  // the failed set is still appended
  EXPECT_EQ(t.allWeight, 0);
  EXPECT_FALSE(Validate(t).empty());
}

TEST(RandmonTest, WeightedStopAndWrap) {
  ReelInfo mode;
  mode.Reel = {{1, 2, 3, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
  mode.ReelWeight = {{0, 5, 0, 5}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
  updateReelWeight(mode);
  EXPECT_EQ(mode.AllWeight, (std::vector<int64_t>{10, 10}));
  // On reel 0 the weights 0, 5, 0, 5 send draws 0 to 4 to position 1 and draws 5 to 9 to position
  // 3; positions of weight 0 are not reached. From position 3 the window wraps: 4, then 1, 2. A
  // draw equal to the total, 10, or a reel that does not exist gives an empty window.
  const struct {
    int64_t reel, randin;
    std::vector<int64_t> window;
  } cases[] = {
      {0, 0, {2, 3, 4}}, {0, 4, {2, 3, 4}}, {0, 5, {4, 1, 2}}, {0, 9, {4, 1, 2}},
      {0, 10, {}},       {1, 9, {9, 0, 1}}, {1, 0, {0, 1, 2}}, {2, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "reel " << c.reel << " randin " << c.randin);
    EXPECT_EQ(mode.Randmon(c.reel, c.randin), c.window);
  }
}

TEST(GetAxisConfigTest, OneSetIsAlwaysChosen) {
  Engine engine(testing::MiniTables(), 1);
  for (int64_t idx : {0, 7, -1, -5}) {
    SCOPED_TRACE(idx);
    const auto choice = engine.GetAxisConfig(idx);
    // Comparing addresses shows that the choice points into the engine's own tables and is not a
    // copy, so it must not outlive the engine.
    EXPECT_EQ(choice.config, &engine.Tables().ReelConfigs[0]);
    EXPECT_EQ(choice.index, 0);
  }
}

// Each case breaks one thing of a playable game; Validate must name it.
TEST(ValidateTest, EachFaultIsNamed) {
  // The expected texts count reels and paylines from 1 but rows and positions from 0: breaking
  // Reel[2] is reported as reel 3, and Paylines[0][4] = 3 as row 3 on reel 5.
  const struct {
    const char* name;
    void (*breakIt)(GameTables&);
    const char* expected;  // part of one fault line
  } cases[] = {
      {"four reels", [](GameTables& t) { t.ReelConfigs[0].Normal.Reel.pop_back(); },
       "normal.reel has 4 reels"},
      {"empty strip", [](GameTables& t) { t.ReelConfigs[0].Free.Reel[2].clear(); },
       "free reel 3: the strip is empty"},
      {"strip and weights differ",
       [](GameTables& t) { t.ReelConfigs[0].Normal.ReelWeight[1].push_back(1); },
       "but reelWeight has"},
      {"zero weights",
       [](GameTables& t) {
         // AllWeight keeps its old total, because updateReelWeight is not run again. Validate has
         // to add up the weights itself to see the 0.
         for (auto& w : t.ReelConfigs[0].Normal.ReelWeight[4]) w = 0;
       },
       "normal reel 5: the weights sum to 0"},
      {"negative weight", [](GameTables& t) { t.ReelConfigs[0].Normal.ReelWeight[0][0] = -1; },
       "is negative"},
      {"unknown symbol", [](GameTables& t) { t.ReelConfigs[0].Normal.Reel[0][0] = 16; },
       "symbol 16 at position 0"},
      {"wild weights missing", [](GameTables& t) { t.ReelConfigs[0].Free.WildWeight.pop_back(); },
       "free.wild has 3"},
      {"wild weights zero while strips show 13",
       [](GameTables& t) {
         t.ReelConfigs[0].Free.WildWeight = {0, 0, 0};
       },
       "wildWeight sums to 0"},
      {"short payline", [](GameTables& t) { t.GameConfigs.Paylines[2].pop_back(); },
       "payline 3 has 4 rows"},
      {"row out of range", [](GameTables& t) { t.GameConfigs.Paylines[0][4] = 3; },
       "row 3 on reel 5"},
      {"no paylines", [](GameTables& t) { t.GameConfigs.Paylines.clear(); },
       "paylines: there are none"},
      {"short wildMul", [](GameTables& t) { t.GameConfigs.WildMul.pop_back(); },
       "wildMul has 2 entries"},
      {"zero base bet", [](GameTables& t) { t.OddConfigs.BaseBet = 0; }, "baseBet must be above 0"},
      {"negative pay", [](GameTables& t) { t.OddConfigs.Odds[7][3] = -1; },
       "symbol 7 count 3 pays -1"},
      {"no award weight",
       [](GameTables& t) {
         // WinFreeSpinCountWeightTotal stays at 3 here, so this fault too is found from the single
         // weights and not from the stored total.
         for (auto& [k, w] : t.ReelConfigs[0].WinFreeSpinCountWeight) w = 0;
       },
       "winFreeSpinCountWeight sums to 0"},
      {"huge award", [](GameTables& t) { t.ReelConfigs[0].WinFreeSpinCountWeight[5000] = 1; },
       "5000 free spins"},
      {"overflowing weights",
       [](GameTables& t) { t.ReelConfigs[0].Normal.ReelWeight[0][0] = INT64_MAX; },
       "overflow a 64-bit sum"},
      {"hit not a number", [](GameTables& t) { t.ReelConfigs[0].Free.Hit = std::nan(""); },
       "free.hit must be"},
  };
  // The unbroken tables must pass first; otherwise a fault found in the loop might not come from
  // the case's own change.
  EXPECT_EQ(Validate(testing::MiniTables()), std::vector<std::string>{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameTables t = testing::MiniTables();
    c.breakIt(t);
    const auto faults = Validate(t);
    // One matching line is enough, since a single change may cause further faults.
    const bool named = std::any_of(faults.begin(), faults.end(), [&](const std::string& f) {
      return f.find(c.expected) != std::string::npos;
    });
    EXPECT_TRUE(named) << ::testing::PrintToString(faults);
    // Comes last because it moves the tables away.
    EXPECT_THROW(Engine(std::move(t), 1), std::invalid_argument);
  }
}

TEST(ValidateTest, EveryFaultIsListed) {
  GameTables t;  // nothing loaded at all
  const auto faults = Validate(t);
  // At least four faults prove that Validate goes on after the first one, while leaving room for
  // further checks.
  EXPECT_GE(faults.size(), 4u) << ::testing::PrintToString(faults);
}

}  // namespace
}  // namespace korvu::engine
