// The last games kept with the session.
#include "player/game_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvu::player {
namespace {

// Plays made-up rounds into a history string and reads them back as games. Player.Play builds one
// step from a short Played record, keeps the running credit and passes both to RecordStep; the
// tests then check the string with HistoryValid and ReadHistory. Every id, time and board derives
// from the step number n, so a test can tell from n alone which step it got back. Steps must be
// played in order, since a free spin joins the game that is still running.
RoundId IdOf(int n) {
  RoundId id{};
  // The low byte goes first: 900 is 0x384, so id[0] is 0x84 and id[1] is 0x03. Numbers stay
  // distinct up to 65535.
  id[0] = static_cast<uint8_t>(n & 0xff);
  id[1] = static_cast<uint8_t>(n >> 8);
  id[15] = 0xa5;
  return id;
}

// One step as the test plays it: its number n names its id, time and cards.
struct Played {
  int n;
  int32_t spin_type;
  int32_t free_left;
  int64_t win;  // billionths
};

constexpr int64_t kCredit = 1000000000;  // one credit in billionths

// Plays `steps` into a history; paid (0) and bought-trigger (2) spins open a game. Credit starts
// at 1000, each game costs its bet of 1 (100 when bought), each step adds its win.
struct Player {
  std::string history;
  int64_t credit = 1000 * kCredit;
  std::vector<std::string> cards;  // kept alive: steps hold views of them while recorded

  RoundId Play(const Played& p) {
    HistoryStep step;
    step.round_id = IdOf(p.n);
    step.time_ms = 1'700'000'000'000 + p.n;
    step.spin_type = p.spin_type;
    step.free_left = p.free_left;
    step.win_nano = p.win;
    const std::string board = "[[" + std::to_string(p.n) + ",1,2],[3,4,5]]";
    // board lives until Play returns, so a view of it is still good while RecordStep runs.
    step.cards = board;
    // Built before the cost is taken off, so its last field is the credit before the game.
    HistoryGameStart start{p.spin_type == 2 ? 1 : 0, kCredit, (p.spin_type == 2 ? 100 : 1) * kCredit, credit};
    const bool opens = p.spin_type == 0 || p.spin_type == 2;
    if (opens) credit -= start.cost_nano;
    credit += p.win;
    // A null start tells RecordStep that this step opens no game. The credit passed is the one
    // after cost and win.
    return RecordStep(history, step, opens ? &start : nullptr, credit);
  }
};

// Thirteen games are played and ten kept, so 13 down to 4 come back and 1 to 3 have dropped out.
TEST(GameHistoryTest, PaidSpinsKeepTheLastTenGamesNewestFirst) {
  Player p;
  for (int n = 1; n <= 13; ++n) {
    EXPECT_EQ(p.Play({n, 0, 0, n % 3 == 0 ? 2500000000 : 0}), IdOf(n)) << "a paid spin is its own game";
  }
  ASSERT_TRUE(HistoryValid(p.history));
  const std::vector<HistoryGameView> games = ReadHistory(p.history, 100);
  ASSERT_EQ(games.size(), kHistoryGames);
  for (size_t i = 0; i < games.size(); ++i) {
    const int n = 13 - static_cast<int>(i);
    SCOPED_TRACE(n);
    const HistoryGameView& g = games[i];
    EXPECT_EQ(g.game_id, IdOf(n));
    EXPECT_EQ(g.started_ms, 1'700'000'000'000 + n);
    EXPECT_EQ(g.kind, 0);
    EXPECT_TRUE(g.complete);
    EXPECT_FALSE(g.cut);
    EXPECT_EQ(g.cost_nano, kCredit);
    EXPECT_EQ(g.win_nano, n % 3 == 0 ? 2500000000 : 0);
    EXPECT_EQ(g.credit_after_nano, g.credit_before_nano - kCredit + g.win_nano);
    ASSERT_EQ(g.steps.size(), 1u);
    EXPECT_EQ(g.steps[0].round_id, IdOf(n));
    EXPECT_EQ(g.steps[0].cards, "[[" + std::to_string(n) + ",1,2],[3,4,5]]");
  }
  // A limit below the number kept returns the newest games, not the oldest.
  EXPECT_EQ(ReadHistory(p.history, 3).size(), 3u);
  EXPECT_EQ(ReadHistory(p.history, 3)[0].game_id, IdOf(13));
}

TEST(GameHistoryTest, FreeGamesJoinTheirGameAndLongOnesKeepTheirLatestSteps) {
  // The trigger is a step too, so 8 free spins make 9 steps and 49 make exactly 50. With 50 there
  // are 51 and one is dropped; with 70 there are 71 and 21 are dropped.
  const struct {
    const char* name;
    int32_t trigger_type;  // 0 paid, 2 bought
    int32_t free_type;     // 1 free, 3 bought free
    int free_spins;
    size_t kept;
    bool cut;
  } cases[] = {
      {"paid, short free game", 0, 1, 8, 9, false},
      {"paid, exactly the steps kept", 0, 1, 49, 50, false},
      {"paid, one step over", 0, 1, 50, 50, true},
      {"bought, long free game", 2, 3, 70, 50, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Player p;
    p.Play({900, 0, 0, 0});  // an earlier game, untouched by the free game
    int64_t win = kCredit;
    EXPECT_EQ(p.Play({1, c.trigger_type, c.free_spins, kCredit}), IdOf(1));
    for (int k = 1; k <= c.free_spins; ++k) {
      // Step k has number 1 + k and leaves free_spins - k, reaching 0 on the last. Wins grow by
      // half a credit a step, so a lost or doubled step changes the total: 8 free spins add 18
      // credits to the trigger's 1.
      EXPECT_EQ(p.Play({1 + k, c.free_type, c.free_spins - k, k * kCredit / 2}), IdOf(1));
      win += k * kCredit / 2;
      const HistoryGameView now = ReadHistory(p.history, 1)[0];
      EXPECT_EQ(now.complete, k == c.free_spins) << "running until no free spin is left";
    }
    ASSERT_TRUE(HistoryValid(p.history));
    const std::vector<HistoryGameView> games = ReadHistory(p.history, 10);
    ASSERT_EQ(games.size(), 2u);
    const HistoryGameView& g = games[0];
    EXPECT_EQ(g.game_id, IdOf(1)) << "the id of its first step, also when that step is cut";
    EXPECT_EQ(g.kind, c.trigger_type == 2 ? 1 : 0);
    EXPECT_EQ(g.cost_nano, (c.trigger_type == 2 ? 100 : 1) * kCredit);
    EXPECT_EQ(g.cut, c.cut);
    EXPECT_EQ(g.win_nano, win) << "every step's win counts, kept or not";
    EXPECT_EQ(g.credit_after_nano, p.credit);
    EXPECT_EQ(g.credit_after_nano, g.credit_before_nano - g.cost_nano + g.win_nano);
    ASSERT_EQ(g.steps.size(), c.kept);
    const int last = 1 + c.free_spins;
    for (size_t i = 0; i < g.steps.size(); ++i) {
      // Counts back from the last step. After 70 free spins last is 71, so the first of the 50
      // kept is 71 - 49 = 22, with 70 - 21 = 49 spins left.
      const int n = last - static_cast<int>(g.steps.size() - 1 - i);
      EXPECT_EQ(g.steps[i].round_id, IdOf(n)) << i;
      EXPECT_EQ(g.steps[i].free_left, c.free_spins - (n - 1));
      // Number 1 is the trigger, which is among the kept steps only when the game was not cut.
      EXPECT_EQ(g.steps[i].spin_type, n == 1 ? c.trigger_type : c.free_type);
    }
    EXPECT_EQ(games[1].game_id, IdOf(900));
    EXPECT_EQ(games[1].steps.size(), 1u);
  }
}

TEST(GameHistoryTest, AFreeSpinWithoutItsGameOnRecordStartsACutGame) {
  Player p;
  p.Play({1, 0, 0, 0});  // complete: a free spin cannot belong to it
  EXPECT_EQ(p.Play({2, 3, 4, 2 * kCredit}), IdOf(2));
  const std::vector<HistoryGameView> games = ReadHistory(p.history, 10);
  ASSERT_EQ(games.size(), 2u);
  EXPECT_TRUE(games[0].cut);
  EXPECT_FALSE(games[0].complete);
  // No start was recorded, so the kind follows from the step: spin type 3 is a free spin of a
  // bought game.
  EXPECT_EQ(games[0].kind, 1);
  EXPECT_EQ(games[0].cost_nano, 0);
  // The credit before is worked back from the credit after: 1000 - 1 + 2 = 1001 after, less the
  // win of 2, gives 999.
  EXPECT_EQ(games[0].credit_before_nano, p.credit - 2 * kCredit);
}

TEST(GameHistoryTest, DamagedHistoriesAreNotValid) {
  Player p;
  p.Play({1, 0, 3, 0});
  p.Play({2, 1, 2, 0});
  Player ten;
  for (int n = 1; n <= 10; ++n) ten.Play({n, 0, 0, 0});
  // Games lie back to back in the string, so joining two whole histories leaves their number as
  // the only fault.
  const std::string too_many = ten.history + p.history;  // eleven whole games
  std::string bad_count = p.history;
  // Byte 67 is the step count of the first game, and the first step begins at byte 68.
  bad_count[67] = static_cast<char>(kHistorySteps + 1);
  std::string long_cards = p.history;
  // Byte 37 of the first step belongs to the length of its cards; 0xff makes them reach past the
  // end of the string.
  long_cards[68 + 37] = '\xff';
  const struct {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"whole", p.history, true},
      {"cut short", p.history.substr(0, p.history.size() - 1), false},
      {"only a header", p.history.substr(0, 67), false},
      {"trailing byte", p.history + "x", false},
      {"eleven games", too_many, false},
      {"step count over the cap", bad_count, false},
      {"cards beyond the end", long_cards, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HistoryValid(c.bytes), c.valid);
    if (!c.valid) {
      // A damaged history reads as no games at all, not as the part before the damage.
      EXPECT_TRUE(ReadHistory(c.bytes, 10).empty());
    }
  }
}

// The bytes are written in index order, two digits each, so 0x0f keeps its leading zero.
TEST(GameHistoryTest, RoundIdsAreLowercaseHex) {
  RoundId id{};
  id[0] = 0xab;
  id[15] = 0x0f;
  EXPECT_EQ(RoundIdHex(id), "ab00000000000000000000000000000f");
}

}  // namespace
}  // namespace korvu::player
