/*
 * Checks which lines win on a 5x3 board, what they pay and which positions are reported. Boards
 * are written by hand, one group of three rows per reel, turned into an image document and passed
 * to GetWinCards, which fills in line records, win positions and totals. The last test runs the
 * compact evaluation on seeded random boards and requires the same results from it. In these
 * tables 13, 14 and 15 act as wilds and 12 as the scatter.
 */
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "mini_game.h"

namespace korvu::engine {
namespace {

using testing::Board5x3;
using testing::ImageOf;

class PaylinesTest : public ::testing::Test {
 protected:
  PaylinesTest() : engine_(testing::MiniTables(), 1) {}
  const ReelInfo& Normal() const { return engine_.Tables().ReelConfigs[0].Normal; }
  Engine engine_;
};

TEST_F(PaylinesTest, WorkedExampleTotalsAndWinCardsOrder) {
  // Row 1 reads 3, 14, 3, 3, 8: a run of four with the wild standing in. Row 0 reads 7, 7, 15, 2,
  // 7: a run of three, since the 2 breaks it before the last 7.
  ImagesItem l = ImageOf(Board5x3({{7, 3, 12}, {7, 14, 5}, {15, 3, 9}, {2, 3, 9}, {7, 8, 10}}));
  GetWinCards(engine_, Normal(), l);

  ASSERT_TRUE(l.WinCombo.has_value());
  ASSERT_EQ(l.WinCombo->size(), 2u);
  const WinCombo& line1 = (*l.WinCombo)[0];
  EXPECT_EQ(line1.Line, 1);
  EXPECT_EQ(line1.Count, 4);
  EXPECT_EQ(line1.Mul, 3);
  EXPECT_DOUBLE_EQ(line1.WinGold, 1.25);
  EXPECT_EQ(line1.WinPos, (std::vector<CardPos>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
  const WinCombo& line2 = (*l.WinCombo)[1];
  EXPECT_EQ(line2.Line, 2);
  EXPECT_EQ(line2.Count, 3);
  EXPECT_EQ(line2.Mul, 5);
  EXPECT_DOUBLE_EQ(line2.WinGold, 2.5);

  // A record's WinGold leaves its multiplier out and the image's sum applies it: 1.25 * 3 + 2.5 *
  // 5 = 16.25. The image's own Mul stays 1.
  EXPECT_DOUBLE_EQ(l.WinGold, 16.25);
  EXPECT_DOUBLE_EQ(l.TotalWinGold, 16.25);
  EXPECT_EQ(l.Mul, 1);
  const std::vector<NullableList<int64_t>> expected = {
      std::vector<int64_t>{0, 1}, std::vector<int64_t>{1, 1}, std::vector<int64_t>{2, 1},
      std::vector<int64_t>{3, 1}, std::vector<int64_t>{0, 0}, std::vector<int64_t>{1, 0},
      std::vector<int64_t>{2, 0}};
  EXPECT_EQ(l.WinCards, expected);
}

// Line 1 (row 1) is the line under test; the other rows hold symbols that win nothing.
TEST_F(PaylinesTest, LineMatchingCases) {
  // Wilds add 2 for 13, 3 for 14 and 5 for 15, so 5, 13, 14 gives 2 + 3 = 5. A wild on reel 1 adds
  // nothing itself: 13, 14, 15 gives 3 + 5 = 8. A run without a pay still makes a record, worth 0.
  const struct {
    const char* name;
    std::array<int64_t, 5> row;
    size_t records;
    int64_t count;
    int64_t mul;
    double winGold;  // of the image
  } cases[] = {
      {"five of a kind", {5, 5, 5, 5, 5}, 1, 5, 1, 1.0},
      {"broken at reel 3", {5, 5, 4, 5, 5}, 0, 0, 0, 0},
      {"wild multipliers add", {5, 13, 14, 2, 2}, 1, 3, 5, 5.0 * 5 / 20},
      {"scatter on reel 1 never wins", {12, 13, 14, 15, 12}, 0, 0, 0, 0},
      {"wild line symbol continues over wilds only", {13, 14, 15, 6, 6}, 1, 3, 8, 0},
      {"wild on reel 1 then ordinary", {14, 6, 6, 6, 6}, 0, 0, 0, 0},
      {"missing pay-table entry", {6, 6, 6, 9, 9}, 1, 3, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cards cards = Board5x3({{1, 0, 2}, {3, 0, 4}, {8, 0, 10}, {2, 0, 1}, {3, 0, 4}});
    for (size_t x = 0; x < 5; ++x) cards[x][1] = c.row[x];
    ImagesItem l = ImageOf(cards);
    GetWinCards(engine_, Normal(), l);
    ASSERT_EQ(l.WinCombo->size(), c.records);
    EXPECT_DOUBLE_EQ(l.WinGold, c.winGold);
    EXPECT_EQ(l.Mul, 1);
    if (c.records == 1) {
      EXPECT_EQ((*l.WinCombo)[0].Count, c.count);
      EXPECT_EQ((*l.WinCombo)[0].Mul, c.mul);
      EXPECT_EQ(l.WinCards->size(), static_cast<size_t>(c.count));
    } else {
      ASSERT_TRUE(l.WinCards.has_value());
      EXPECT_TRUE(l.WinCards->empty()) << "an empty list, not an absent one";
    }
  }
}

TEST_F(PaylinesTest, WildsOutsideTheModeListAddOneEach) {
  // With a mode whose Wild list lacks 14 and 15, two of them on a line give multiplier 2.
  GameTables t = testing::MiniTables();
  t.ReelConfigs[0].Free.Wild = {13};
  t.ReelConfigs[0].Free.WildWeight = {1};
  updateReelWeight(t.ReelConfigs[0].Free);
  Engine engine(std::move(t), 1);
  ImagesItem l = ImageOf(Board5x3({{1, 5, 2}, {3, 14, 4}, {6, 15, 8}, {2, 3, 1}, {4, 3, 6}}));
  // Row 1 starts 5, 14, 15, 3: three 5s pay 5, and the wilds give 1 + 1 = 2 where the normal
  // values would give 3 + 5 = 8.
  GetWinCards(engine, engine.Tables().ReelConfigs[0].Free, l);
  ASSERT_EQ(l.WinCombo->size(), 1u);
  EXPECT_EQ((*l.WinCombo)[0].Mul, 2);
  EXPECT_DOUBLE_EQ(l.WinGold, 5.0 * 2 / 20);
}

TEST_F(PaylinesTest, SharedPositionsAreListedOnce) {
  // Lines 2 and 4 both start at (0, 0).
  ImagesItem l = ImageOf(Board5x3({{7, 1, 2}, {7, 7, 3}, {7, 4, 7}, {1, 2, 3}, {4, 5, 6}}));
  GetWinCards(engine_, Normal(), l);
  ASSERT_EQ(l.WinCombo->size(), 2u);
  EXPECT_EQ((*l.WinCombo)[0].Line, 2);
  EXPECT_EQ((*l.WinCombo)[1].Line, 4);
  // Two runs of three share (0, 0), which leaves five positions in order of first appearance.
  const std::vector<NullableList<int64_t>> expected = {
      std::vector<int64_t>{0, 0}, std::vector<int64_t>{1, 0}, std::vector<int64_t>{2, 0},
      std::vector<int64_t>{1, 1}, std::vector<int64_t>{2, 2}};
  EXPECT_EQ(l.WinCards, expected);
  EXPECT_DOUBLE_EQ(l.WinGold, 2 * 50.0 / 20);
}

TEST_F(PaylinesTest, CoreEvaluationAgreesWithTheDocumentForm) {
  // Every board of a seeded run: the fast path and the document path give the same lines.
  SeededRandom random(99);
  const PlayTables& play = engine_.Play();
  for (int i = 0; i < 2000; ++i) {
    SpinResult img;
    img.Reset();
    for (auto& reel : img.cards) {
      // Draws 0 to 15, so scatters and wilds can land on any position.
      for (auto& c : reel) c = random.Intn(16, "");
    }
    evaluateLines(play, play.sets[0].normal, img);
    ImagesItem l = ImageOf(ToCards(img.cards));
    GetWinCards(engine_, Normal(), l);
    ImagesItem fast = ToImagesItem(play, img);
    ASSERT_EQ(fast.WinCombo, l.WinCombo) << "board " << i;
    ASSERT_EQ(fast.WinCards, l.WinCards) << "board " << i;
    // Exact equality, with no tolerance: both paths must arrive at the same double.
    ASSERT_EQ(fast.WinGold, l.WinGold) << "board " << i;
  }
}

}  // namespace
}  // namespace korvu::engine
