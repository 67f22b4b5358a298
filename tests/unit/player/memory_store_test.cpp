// The memory store's loads of part of a session and its reused values: a request that reads
// less copies less, yet never sees another player's texts nor loses what it did not load.
#include <gtest/gtest.h>

#include <string>

#include "player/game_history.h"
#include "player/memory_store.h"

namespace korvu::player {
namespace {

using Parts = SessionStore::Parts;
using Result = SessionStore::Result;

// Two players, the first with a round document and a game on record.
class MemoryStoreParts : public ::testing::Test {
 protected:
  // Stores both players, then gives the first a history, a document and a changed balance through
  // an ordinary load and save. The hold ends when this method returns, so each test can load the
  // session again.
  void SetUp() override {
    ASSERT_EQ(store_.Create(Session::Fresh("KORVU", "1", "a")), Result::kOk);
    ASSERT_EQ(store_.Create(Session::Fresh("KORVU", "2", "b")), Result::kOk);
    SessionStore::Loaded l = store_.Load("KORVU", "1", "a");
    ASSERT_EQ(l.result, Result::kOk);
    HistoryStep step;
    step.cards = "cards of player one";
    const HistoryGameStart start{0, 2, 2, 100000};
    // The start names a cost of 2 from a credit of 100000, and the step won nothing, which leaves
    // the 99998 saved as balance below.
    RecordStep(l.value.history, step, &start, 99998);
    l.value.data = std::string(64, 'd');
    l.value.balance_nano = 99998;
    ASSERT_EQ(store_.Save(*l.hold, l.value), Result::kOk);
    // Copied before the value is moved away on the next line. The tests compare loaded histories
    // with this copy.
    history_ = l.value.history;
    // Hands back a value full of player one's texts, so a later load that reuses it has something
    // to leak if it is not cleared.
    store_.Recycle(std::move(l.value));
  }
  // Declared before store_, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  SlotTable table_{nullptr, [](int64_t) { return false; }};
  MemoryStore store_{table_};
  std::string history_;
};

TEST_F(MemoryStoreParts, EachPartLoadsWhatItNamesAndNothingOfOthers) {
  const struct {
    const char* name;
    Parts parts;
    bool cells, history;
  } cases[] = {
      {"all", Parts::kAll, true, true},
      {"cells", Parts::kCells, true, false},
      {"none", Parts::kNone, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionStore::Loaded l = store_.LoadParts("KORVU", "1", "a", {}, c.parts);
    ASSERT_EQ(l.result, Result::kOk);
    // Even a load that copies no part of the session gives its caller the hold.
    ASSERT_NE(l.hold, nullptr);
    // Parts that were not asked for must come back empty or zero, not with what a reused value
    // held before.
    EXPECT_EQ(l.value.uid, c.cells ? "1" : "");
    EXPECT_EQ(l.value.balance_nano, c.cells ? 99998 : 0);
    EXPECT_EQ(l.value.data, c.cells ? std::string(64, 'd') : "");
    EXPECT_EQ(l.value.history, c.history ? history_ : "");
    l.hold.reset();
    store_.Recycle(std::move(l.value));
    // The value handed back is reused: the other player's load shows only that player.
    SessionStore::Loaded other = store_.LoadParts("KORVU", "2", "b", {}, Parts::kCells);
    ASSERT_EQ(other.result, Result::kOk);
    EXPECT_EQ(other.value.uid, "2");
    EXPECT_EQ(other.value.data, "");
    EXPECT_EQ(other.value.history, "");
    // Player two's balance was not changed after Create, so this is the amount a fresh session
    // starts with, in billionths: 100000 credits.
    EXPECT_EQ(other.value.balance_nano, 100000000000000);
  }
}

// Each block ends the hold of its load before the next load of the same player begins.
TEST_F(MemoryStoreParts, SavingAPartKeepsWhatWasNotLoaded) {
  {
    SessionStore::Loaded l = store_.LoadParts("KORVU", "1", "a", {}, Parts::kCells);
    ASSERT_EQ(l.result, Result::kOk);
    // The history was not loaded and is empty in this value. Save must keep the stored one instead
    // of overwriting it with the empty text.
    l.value.free_sp_count = 3;
    ASSERT_EQ(store_.Save(*l.hold, l.value), Result::kOk);
  }
  {
    SessionStore::Loaded l = store_.LoadParts("KORVU", "1", "a", {}, Parts::kNone);
    ASSERT_EQ(l.result, Result::kOk);
    l.value.balance_nano = 5;
    // With nothing loaded, the value's fields are blanks, so the whole save is refused. The
    // balance of 5 must not appear in the load below.
    EXPECT_EQ(store_.Save(*l.hold, l.value), Result::kUnavailable) << "an identification has nothing to store";
  }
  const SessionStore::Loaded l = store_.Load("KORVU", "1", "a");
  ASSERT_EQ(l.result, Result::kOk);
  EXPECT_EQ(l.value.free_sp_count, 3);
  EXPECT_EQ(l.value.balance_nano, 99998);
  EXPECT_EQ(l.value.history, history_);
  EXPECT_EQ(l.value.data, std::string(64, 'd'));
}

// The token is checked whichever parts are named, so asking for less, or for nothing, does not get
// past a wrong one. No hold is given out either.
TEST_F(MemoryStoreParts, APartialLoadIsRefusedLikeAWholeOne) {
  for (const Parts parts : {Parts::kAll, Parts::kCells, Parts::kNone}) {
    const SessionStore::Loaded l = store_.LoadParts("KORVU", "1", "wrong", {}, parts);
    EXPECT_EQ(l.result, Result::kNotFound);
    EXPECT_EQ(l.hold, nullptr);
  }
}

}  // namespace
}  // namespace korvu::player
