// Scatter award, spin sequence with sticky wilds, and no-win boards.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "mini_game.h"

namespace korvu::engine {
namespace {

using testing::Board5x3;
using testing::ImageOf;
using testing::ScriptedRandom;

// gtest builds a new fixture for each test, so every test starts from an engine with the same mini
// tables and seed 1. Tests that need other tables change a copy and build their own Engine from
// it, because Set() gives only a const view.
class SpinTest : public ::testing::Test {
 protected:
  SpinTest() : engine_(testing::MiniTables(), 1) {}
  const ReelConfig& Set() const { return engine_.Tables().ReelConfigs[0]; }
  Engine engine_;
};

TEST_F(SpinTest, ScatterExampleAwardsTheSumOfNineDraws) {
  // The outer index is the reel and the inner one the row, so the three 12s lie at (0, 0), (2, 1)
  // and (4, 2). The mini weights turn a draw of 1 into 1 spin and a draw of 2 into 2, hence 7 * 1
  // + 2 * 2 = 11.
  ImagesItem l = ImageOf(Board5x3({{12, 1, 2}, {3, 4, 5}, {6, 12, 7}, {8, 9, 10}, {1, 2, 12}}));
  ScriptedRandom random({1, 1, 2, 1, 1, 1, 2, 1, 1});
  GetScatterGold(engine_, random, Set(), l, false);
  EXPECT_TRUE(l.WonFreeSpins);
  EXPECT_EQ(l.FreeSpinsSeq, (std::vector<int64_t>{1, 1, 2, 1, 1, 1, 2, 1, 1}));
  EXPECT_EQ(l.GainedFreeSpins, 11);
  EXPECT_EQ(l.FreeSpins, 11);
  EXPECT_EQ(l.FreeGold, 2);
  EXPECT_EQ(l.WinGold, 0) << "the scatter pay is not a line win";
  // Checking the keys as well as the values pins all nine draws to the free-spin stream; a draw
  // taken from another stream would otherwise go unnoticed.
  EXPECT_EQ(random.Keys(), std::vector<std::string>(9, std::string(kStreamFreeSpinCount)));
}

TEST_F(SpinTest, ScatterCases) {
  const struct {
    const char* name;
    Cards cards;
    bool isFree;
    int64_t freeSpinsBefore;
    bool awards;
  } cases[] = {
      {"two scatters", Board5x3({{12, 1, 2}, {3, 4, 5}, {6, 12, 7}, {8, 9, 10}, {1, 2, 3}}), false,
       0, false},
      {"three on one reel", Board5x3({{12, 12, 12}, {3, 4, 5}, {6, 1, 7}, {8, 9, 10}, {1, 2, 3}}),
       false, 0, true},
      {"free spins never award",
       Board5x3({{12, 12, 12}, {12, 4, 5}, {6, 1, 7}, {8, 9, 10}, {1, 2, 3}}), true, 0, false},
      {"adds to what the image had",
       Board5x3({{12, 1, 2}, {12, 4, 5}, {12, 1, 7}, {8, 9, 10}, {1, 2, 3}}), false, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImagesItem l = ImageOf(c.cards);
    l.FreeSpins = c.freeSpinsBefore;
    ScriptedRandom random;
    // The script stays empty where no award is due, and Left() and Keys() below then show that
    // exactly the needed draws were made: nine or none.
    if (c.awards) random.PushAll({2, 2, 2, 2, 2, 2, 2, 2, 2});
    GetScatterGold(engine_, random, Set(), l, c.isFree);
    EXPECT_EQ(l.WonFreeSpins, c.awards);
    // Nine draws of 2 add 18 to the earlier count, so the last case goes from 4 to 22.
    EXPECT_EQ(l.FreeSpins, c.freeSpinsBefore + (c.awards ? 18 : 0));
    EXPECT_EQ(l.FreeSpinsSeq.has_value(), c.awards);
    EXPECT_EQ(random.Left(), 0u);
    if (!c.awards) {
      EXPECT_TRUE(random.Keys().empty()) << "no draw without an award";
      EXPECT_EQ(l.FreeGold, 0);
    }
  }
}

TEST_F(SpinTest, ScatterWithoutMinAndWithoutPayRow) {
  GameTables t = testing::MiniTables();
  t.GameConfigs.Scatter.First.clear();  // no "min": every base board awards
  t.OddConfigs.Odds.erase(12);          // no scatter pay
  // The single entry of 1 spin has weight 5, the whole total, so each scripted draw from 0 to 4
  // lands on it and the nine awards sum to 9.
  t.ReelConfigs[0].WinFreeSpinCountWeight = {{1, 5}};
  t.ReelConfigs[0].WinFreeSpinCountWeightTotal = 5;
  Engine engine(std::move(t), 1);
  // No 12 is on this board, so the award can come only from the missing minimum.
  ImagesItem l = ImageOf(Board5x3({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 1}, {2, 3, 4}}));
  ScriptedRandom random({0, 1, 2, 3, 4, 0, 1, 2, 3});
  GetScatterGold(engine, random, engine.Tables().ReelConfigs[0], l, false);
  EXPECT_TRUE(l.WonFreeSpins);
  EXPECT_EQ(l.FreeSpins, 9);
  EXPECT_EQ(l.FreeGold, 0);
}

TEST_F(SpinTest, ThreeFreeSpinsKeepTheirStickyWilds) {
  const ReelInfo& free = Set().Free;
  ScriptedRandom random;
  // Spin 1: a 14 lands at (2, 1).
  random.Push(0.5);
  // The script is consumed in order: the hit fraction, one value for each reel, then a draw for a
  // wild placeholder if one landed. Pushing them in another order would feed a value to the wrong
  // draw.
  random.PushBoard({0, 0, 4, 0, 0});
  auto spin1 = GetSpinImage(engine_, random, Set(), free, true, {});
  EXPECT_EQ(spin1.stickyWilds, (std::vector<StickyWildInfo>{{14, 2, 1}}));
  // Spin 2: a 13 lands at (0, 0) (placeholder drawn as 13) and a 15 at (2, 1), under the 14.
  random.Push(0.5);
  random.PushBoard({4, 0, 5, 0, 0});
  random.Push(0);  // the wild draw: 13
  auto spin2 = GetSpinImage(engine_, random, Set(), free, true, spin1.stickyWilds);
  // The 14 held from spin 1 beats the 15 that lands on the same cell. The new 13 comes first
  // although it landed later, so the expected list follows the position on the board, not the age
  // of the wild.
  EXPECT_EQ(spin2.stickyWilds, (std::vector<StickyWildInfo>{{13, 0, 0}, {14, 2, 1}}));
  EXPECT_EQ((*(*spin2.images[0]->Cards)[2])[1], 14);
  // Spin 3: no new wild; the two are overlaid and kept.
  random.Push(0.5);
  random.PushBoard({0, 0, 0, 0, 0});
  auto spin3 = GetSpinImage(engine_, random, Set(), free, true, spin2.stickyWilds);
  EXPECT_EQ(spin3.stickyWilds, spin2.stickyWilds);
  EXPECT_EQ((*(*spin3.images[0]->Cards)[0])[0], 13);
  EXPECT_EQ(random.Left(), 0u);
  for (const auto* spin : {&spin1, &spin2, &spin3}) {
    EXPECT_EQ(spin->images.size(), 1u);
    EXPECT_FALSE(spin->isTriggerFree);
  }
}

TEST_F(SpinTest, StickyWildsCoverScattersAndBaseSpinsIgnoreThem) {
  const std::vector<StickyWildInfo> sticky = {{14, 0, 2}, {13, 3, 0}};
  // A free spin: the sticky 14 replaces the scatter of (0, 2) on normal block 0.
  ScriptedRandom random;
  random.Push(0.5);
  random.PushBoard({0, 0, 0, 0, 0});
  // The Normal strips are passed with the free flag set. Block 0 there carries scatters, which the
  // free flag must keep from triggering.
  auto free = GetSpinImage(engine_, random, Set(), Set().Normal, true, sticky);
  EXPECT_EQ((*(*free.images[0]->Cards)[0])[2], 14);
  EXPECT_FALSE(free.isTriggerFree);
  // A base spin: the board stays as drawn and the list comes back unchanged.
  random.Push(0.5);
  random.PushBoard({0, 0, 0, 0, 0});
  // With the flag off the same stops do trigger, so nine award draws follow the board and must be
  // scripted.
  random.PushAll({1, 1, 1, 1, 1, 1, 1, 1, 1});
  auto base = GetSpinImage(engine_, random, Set(), Set().Normal, false, sticky);
  EXPECT_EQ((*(*base.images[0]->Cards)[0])[2], 12);
  EXPECT_EQ(base.stickyWilds, sticky);
  EXPECT_TRUE(base.isTriggerFree);
}

TEST_F(SpinTest, HitRateChoosesStripsOrNoWinBoards) {
  // A no-win board never shows a reel-1 symbol on reels 2 and 3; the mini strips often do.
  auto sharesReelOne = [](const ImagesItem& l) {
    // Scatters are left out of the comparison because a 12 may stay on several reels of a no-win
    // board without making a line.
    const Board b = FromCards(l.Cards);
    for (size_t x = 1; x <= 2; ++x) {
      for (int64_t c : b[x]) {
        if (c != 12 && std::find(b[0].begin(), b[0].end(), c) != b[0].end()) return true;
      }
    }
    return false;
  };
  // The rates 0 and 1 make the choice certain whatever fraction is drawn: none is below 0 and all
  // are below 1.
  for (double hit : {0.0, 1.0}) {
    SCOPED_TRACE(hit);
    GameTables t = testing::MiniTables();
    t.ReelConfigs[0].Normal.Hit = hit;
    Engine engine(std::move(t), 3);
    SeededRandom random(5);
    int shared = 0;
    for (int i = 0; i < 300; ++i) {
      const ReelConfig& set = engine.Tables().ReelConfigs[0];
      auto spin = GetSpinImage(engine, random, set, set.Normal, false, {});
      shared += sharesReelOne(*spin.images[0]) ? 1 : 0;
      if (hit == 0) {
        EXPECT_TRUE(spin.images[0]->WinCombo->empty());
      }
    }
    if (hit == 0) {
      EXPECT_EQ(shared, 0);
    } else {
      // This also proves the helper: if it could not find a shared symbol on strip boards, the
      // zero count for the other rate would mean nothing.
      EXPECT_GT(shared, 0);
    }
  }
}

TEST_F(SpinTest, NoWinBoardExample) {
  // Starting board 5,12,7 / 5,14,2 / 12,7,9 / 12,3,3 / 8,8,12 from scripted strips.
  GameTables t = testing::MiniTables();
  // Each strip is just three symbols long, so a stop of 0 shows the strip itself as the reel's
  // window.
  t.ReelConfigs[0].Normal =
      testing::MiniMode({{{5, 12, 7}}, {{5, 14, 2}}, {{12, 7, 9}}, {{12, 3, 3}}, {{8, 8, 12}}}, 1);
  Engine engine(std::move(t), 1);
  ScriptedRandom random({0, 0, 0, 0, 0});
  testing::ScriptedPro pro;
  // Reel 1 chosen (0), its scatter becomes 4 (index 3), reel 2 refilled with 9, 2, 11 and
  // reel 3 rows 1, 2 with 3 and 6; the candidates are 1, 2, 3, 6, 8, 9, 10, 11.
  pro.values = {0, 3, 50, 10, 70, 20, 30};
  Board board{};
  // The last five scripted values each take the candidate at index value / 10: 50 gives index 5,
  // the 9; 10 gives the 2; 70 the 11; 20 the 3; 30 the 6.
  getNoWinCardsCore(engine.Play(), random, pro, board);
  EXPECT_EQ(ToCards(board), Board5x3({{5, 4, 7}, {9, 2, 11}, {12, 3, 6}, {12, 3, 3}, {8, 8, 12}}));
  EXPECT_TRUE(pro.values.empty());
  // Bought with this board: one scatter goes on reel 1 in a drawn row, reels 3 and 5 keep theirs.
  SpinResult img;
  img.Reset();
  // Five stops, one row and nine award draws of 1 make up the purchase, which gives the 9 free
  // spins checked below.
  ScriptedRandom buy({0, 0, 0, 0, 0, /* row of reel 1 */ 2, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  // The first run used up these values; the same seven are loaded again so that the purchase
  // starts from the same no-win board.
  pro.values = {0, 3, 50, 10, 70, 20, 30};
  getPurchaseImageCore(engine.Play(), buy, pro, engine.Play().sets[0], img);
  EXPECT_EQ(ToCards(img.cards),
            Board5x3({{5, 4, 12}, {9, 2, 11}, {12, 3, 6}, {12, 3, 3}, {8, 8, 12}}));
  EXPECT_TRUE(img.wonFreeSpins);
  EXPECT_EQ(img.freeSpins, 9);
  EXPECT_EQ(img.lineCount, 0);
}

TEST_F(SpinTest, NoWinBoardsNeverWinAndKeepOtherScatters) {
  // Boards from the shipped strips, many seeds: no line ever wins, reel 4 is untouched.
  GameTables t = LoadGameTables(std::string(KORVU_SOURCE_DIR) + "/config/korvu");
  Engine engine(std::move(t), 17);
  const ReelInfo& normal = engine.Tables().ReelConfigs[0].Normal;
  SeededRandom random(3);
  int scatters = 0;
  for (int i = 0; i < 20000; ++i) {
    Cards cards = getNoWinCards(engine, random);
    ImagesItem l = ImageOf(cards);
    // The real line evaluation judges the board, so the test does not depend only on the symbol
    // rule checked below.
    GetWinCards(engine, normal, l);
    ASSERT_TRUE(l.WinCombo->empty()) << "board " << i;
    for (size_t x = 1; x <= 2; ++x) {
      for (int64_t c : cards[x]) {
        // Wilds must be gone from reels 2 and 3 too, since a wild there could continue a line from
        // whatever reel 1 shows.
        ASSERT_TRUE(c == 12 || (c >= 1 && c <= 11));
        ASSERT_TRUE(c == 12 || std::find(cards[0].begin(), cards[0].end(), c) == cards[0].end());
      }
    }
    scatters += static_cast<int>(countScatter(cards));
  }
  EXPECT_GT(scatters, 0);
}

TEST_F(SpinTest, InsertScatterAddsOnlyWhatIsMissing) {
  std::vector<std::optional<ImagesItem>> images;
  images.emplace_back(
      ImageOf(Board5x3({{1, 2, 3}, {4, 5, 6}, {12, 7, 8}, {9, 10, 11}, {1, 2, 3}})));
  // Reel 3 already has its scatter and takes no draw. The 1 picks the row on reel 1, the 2 the row
  // on reel 5, and the nine zeros are the award, 11 draws in all.
  ScriptedRandom random({1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  insertScatter(engine_, random, images, Set());
  const Cards expected = Board5x3({{1, 12, 3}, {4, 5, 6}, {12, 7, 8}, {9, 10, 11}, {1, 2, 12}});
  const Board got = FromCards(images[0]->Cards);
  EXPECT_EQ(ToCards(got), expected);
  EXPECT_EQ(random.Keys().size(), 11u);
  // The flag follows the scatters and not the number of spins: it is set even though the award
  // sums to 0.
  EXPECT_TRUE(images[0]->WonFreeSpins);
  EXPECT_EQ(images[0]->FreeSpins, 0);  // nine draws of 0
}

TEST_F(SpinTest, ReplaceableCardsSkipScatters) {
  const auto positions =
      getReplaceableCards(Board5x3({{12, 1, 2}, {3, 12, 4}, {5, 6, 7}, {8, 9, 10}, {11, 1, 12}}));
  // Three of the 15 cells hold a 12, which leaves 12. The list starts at (0, 1) and ends at (4, 1)
  // because the corner cells (0, 0) and (4, 2) are scatters.
  EXPECT_EQ(positions.size(), 12u);
  EXPECT_EQ(positions.front(), (std::array<int64_t, 2>{0, 1}));
  EXPECT_EQ(positions.back(), (std::array<int64_t, 2>{4, 1}));
}

}  // namespace
}  // namespace korvu::engine
