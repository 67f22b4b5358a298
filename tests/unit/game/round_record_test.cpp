// Round ids, order ids, the last games and the hook through which settled steps go on record.
#include "game/round_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "game/api.h"
#include "support/fake_headers.h"
#include "support/shipped_engine.h"
#include "util/base32.h"

#include "util/money.h"

namespace korvu::game {
namespace {

using testing::FakeHeaders;

// A step as the sink saw it, copied out of the views.
struct SealedStep {
  std::string round_id, game_id, uid, game_type, cards;
  int32_t spin_type = 0;
  double bet = 0, cost = 0, win = 0, credit_before = 0, credit_after = 0;
  int64_t free_left = 0, time_ms = 0;
  std::string head_before;  // the head the handler gave Seal
};

// Keeps what it is given, in order; its heads number the lines it sealed.
class FakeSink final : public StepSink {
 public:
  bool Ready() const override { return ready; }
  void Seal(const SettledStep& s, std::string& head, std::string& line) override {
    sealed.push_back({std::string(s.round_id), std::string(s.game_id), std::string(s.uid),
                      std::string(s.game_type), std::string(s.cards), s.spin_type, util::CreditsOf(s.bet_nano),
                      util::CreditsOf(s.cost_nano), util::CreditsOf(s.win_nano), util::CreditsOf(s.credit_before_nano),
                      util::CreditsOf(s.credit_after_nano), s.free_left, s.time_ms, head});
    head = "head" + std::to_string(sealed.size());
    line = "line " + std::string(s.round_id);
    events.push_back("seal " + std::string(s.round_id));
  }
  void Append(std::string_view line) override { events.push_back("append " + std::string(line.substr(5))); }

  bool ready = true;
  std::vector<SealedStep> sealed;
  std::vector<std::string> events;
};

class RoundRecordTest : public ::testing::Test {
 public:
  RoundRecordTest() {
    auth2::AuthReq req;
    req.set_gametype("KORVU");
    auth2::AuthRet ret = api.Auth(FakeHeaders(), req);
    uid = ret.user().uid();
    token = ret.token();
    h = FakeHeaders(uid, "KORVU", token);
    api.SetStepSink(&sink);
  }
  slot::SpinRet Spin(double bet) {
    slot::SpinReq req;
    req.set_bet(bet);
    return api.Spin(h, req);
  }
  void Buy(double bet) {
    slot::BuyFreeReq req;
    req.set_bet(bet);
    req.set_count(1);
    req.set_buybonus(100);
    ASSERT_EQ(api.BuyFree(h, req).count(), 1);
  }
  slot::HistoryRet History(int32_t count = 0) {
    slot::HistoryReq req;
    req.set_count(count);
    return api.History(h, req);
  }

  player::SlotTable slots{nullptr, [](int64_t) { return false; }};
  Api api{slots, testing::ShippedEngine()};
  FakeSink sink;
  std::string uid, token;
  FakeHeaders h;
};

// The board of a reply's last image, written as the result document writes it.
std::string CardsShown(const slot::SpinRet& r) {
  return nlohmann::json::parse(r.spinlist())["si"].back()["cards"].dump();
}

// The history keeps the last ten games.
constexpr size_t kGamesKept = 10;

// The games of a run of steps by their spin types, oldest first: a paid (0) or bought (2)
// spin opens a game, a free spin (1, 3) belongs to the game before it. Each game is the
// index of its first step and its number of steps.
std::vector<std::pair<size_t, size_t>> GamesOf(const std::vector<int32_t>& types) {
  std::vector<std::pair<size_t, size_t>> games;
  for (size_t i = 0; i < types.size(); ++i) {
    if (types[i] == 0 || types[i] == 2 || games.empty()) {
      games.emplace_back(i, 0);
    }
    ++games.back().second;
  }
  return games;
}

// The history shows the steps of the last ten games the sink was given, newest game first;
// the last game is the bought one.
void ExpectHistoryShowsTheSealedSteps(RoundRecordTest& t, const std::vector<slot::SpinRet>& replies,
                                      const std::vector<int32_t>& types) {
  const auto all = GamesOf(types);
  ASSERT_GT(all.size(), kGamesKept) << "the run is too short to leave games out";
  const std::vector<std::pair<size_t, size_t>> kept(all.end() - kGamesKept, all.end());
  const slot::HistoryRet history = t.History();
  EXPECT_EQ(history.err(), "");
  ASSERT_EQ(static_cast<size_t>(history.games_size()), kGamesKept);
  for (size_t g = 0; g < kept.size(); ++g) {
    SCOPED_TRACE(g);
    const slot::GameRecord& game = history.games(static_cast<int>(kept.size() - 1 - g));  // newest first
    EXPECT_TRUE(game.complete());
    ASSERT_EQ(static_cast<size_t>(game.steps_size()), kept[g].second);
    for (size_t k = 0; k < kept[g].second; ++k) {
      const slot::StepRecord& shown = game.steps(static_cast<int>(k));
      const SealedStep& st = t.sink.sealed[kept[g].first + k];
      EXPECT_EQ(shown.round_id(), st.round_id);
      EXPECT_EQ(shown.cards(), st.cards);
      EXPECT_EQ(shown.win(), st.win);
      EXPECT_EQ(shown.spin_type(), st.spin_type);
      EXPECT_EQ(shown.free_left(), st.free_left);
      EXPECT_EQ(shown.time_ms(), st.time_ms);
    }
  }
  const slot::GameRecord& bought = history.games(0);
  EXPECT_EQ(bought.kind(), 1);
  EXPECT_EQ(bought.cost(), 100);
  EXPECT_EQ(bought.credit_after(), replies.back().balance());
  for (const int32_t count : {1, 3, 12}) {
    EXPECT_EQ(static_cast<size_t>(t.History(count).games_size()), std::min<size_t>(kGamesKept, count)) << count;
  }
}

TEST_F(RoundRecordTest, EveryStepIsSealedBeforeItsSaveAndAppendedAfterIt) {
  // Paid spins and a free game, then a bought feature played out.
  std::vector<slot::SpinRet> replies;
  std::vector<int32_t> types;
  auto play = [&](double bet, int32_t type) {
    replies.push_back(Spin(bet));
    ASSERT_EQ(replies.back().err(), "");
    types.push_back(type);
    ASSERT_EQ(sink.events.size(), 2 * replies.size());
    ASSERT_TRUE(sink.events.back().starts_with("append ")) << "appended before the reply";
  };
  // At least a dozen games before the bought one, so that the history has left some out.
  bool free_game = false;
  for (int i = 0; i < 20000 && (!free_game || GamesOf(types).size() < 12 || replies.back().free() > 0); ++i) {
    const bool free_spin = !replies.empty() && replies.back().free() > 0;
    free_game = free_game || free_spin;
    play(1, free_spin ? 1 : 0);
  }
  ASSERT_TRUE(free_game) << "no free game in 20000 spins";
  ASSERT_EQ(replies.back().free(), 0);
  Buy(1);
  play(1, 2);
  while (replies.back().free() > 0) play(1, 3);

  ASSERT_EQ(sink.sealed.size(), replies.size());
  ASSERT_EQ(sink.events.size(), 2 * replies.size());
  std::set<std::string> ids;
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    const SealedStep& st = sink.sealed[i];
    EXPECT_EQ(sink.events[2 * i], "seal " + st.round_id);
    EXPECT_EQ(sink.events[2 * i + 1], "append " + st.round_id) << "appended before the next step";
    EXPECT_EQ(st.head_before, i == 0 ? "" : "head" + std::to_string(i))
        << "the chain goes on in the session";
    EXPECT_EQ(st.spin_type, types[i]);
    EXPECT_EQ(st.cards, CardsShown(replies[i]));
    EXPECT_EQ(st.credit_after, replies[i].balance());
    EXPECT_EQ(st.free_left, replies[i].free());
    EXPECT_EQ(st.credit_before, i == 0 ? 100000 : replies[i - 1].balance());
    EXPECT_DOUBLE_EQ(st.credit_after, st.credit_before - st.cost + st.win);
    EXPECT_EQ(st.cost, types[i] == 0 ? 1 : types[i] == 2 ? 100 : 0);
    EXPECT_EQ(st.uid, uid);
    EXPECT_EQ(st.game_type, "KORVU");
    EXPECT_EQ(st.round_id.size(), 32u);
    EXPECT_EQ(st.round_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A game carries the id of its first step: a paid or bought spin opens one.
    EXPECT_EQ(st.game_id,
              types[i] == 0 || types[i] == 2 ? st.round_id : sink.sealed[i - 1].game_id);
    ids.insert(st.round_id);
  }
  EXPECT_EQ(ids.size(), replies.size()) << "round ids never repeat";

  ExpectHistoryShowsTheSealedSteps(*this, replies, types);
}

TEST_F(RoundRecordTest, ARecordThatCannotKeepUpHoldsBackNewRoundsOnly) {
  sink.ready = false;
  EXPECT_EQ(Spin(2).err(), "server.busy");
  EXPECT_TRUE(sink.events.empty());
  EXPECT_EQ(slots.GetSlot("KORVU", uid)->GetBalance(), 100000000000000) << "nothing charged";
  Buy(2);
  EXPECT_EQ(Spin(2).err(), "server.busy")
      << "the spin that pays for a bought feature is a new round";
  EXPECT_TRUE(History().games().empty());

  sink.ready = true;
  slot::SpinRet r = Spin(2);
  ASSERT_EQ(r.err(), "");
  ASSERT_GT(r.free(), 0);
  sink.ready = false;
  while (r.free() > 0) {
    r = Spin(2);
    ASSERT_EQ(r.err(), "") << "a running free game finishes";
  }
  EXPECT_EQ(Spin(2).err(), "server.busy");
  ASSERT_EQ(History().games_size(), 1);
  EXPECT_TRUE(History().games(0).complete());
  EXPECT_EQ(sink.sealed.size(), static_cast<size_t>(History().games(0).steps_size()));
}

TEST_F(RoundRecordTest, HistoryRefusesAFailedIdentification) {
  for (const FakeHeaders& bad : {FakeHeaders(uid, "KORVU", "wrong"), FakeHeaders("", "KORVU", "x"),
                                 FakeHeaders(uid, "OTHER", token)}) {
    slot::HistoryRet r = api.History(bad, slot::HistoryReq());
    EXPECT_EQ(r.err(), "server.dlgq");
    EXPECT_TRUE(r.games().empty());
  }
}

TEST(OrderIdTest, MillisecondsStrictlyIncreasePerPlayer) {
  player::Session s;
  const struct {
    int64_t now, expected;
  } steps[] = {{1000, 1000}, {1000, 1001}, {1000, 1002}, {999, 1003}, {5000, 5000}, {4000, 5001}};
  for (const auto& c : steps) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(NextOrderMs(s, c.now), c.expected);
    EXPECT_EQ(s.last_order_ms, c.expected);
  }
  EXPECT_EQ(util::GenOrderID("100001", 1'765'000'000'000),
            "100001" + util::FormatBase32(1'765'000'000'000));
}

TEST(CardsOfTest, TheLastImagesBoard) {
  const struct {
    const char* spin_list;
    const char* cards;
  } cases[] = {
      {R"({"si":[{"cards":[[1,2,3],[4,5,6]],"winGold":0,"winCards":[[0,1]]}]})",
       "[[1,2,3],[4,5,6]]"},
      {R"({"si":[{"cards":[[1]],"x":1},{"cards":[[7,12],[3]],"winGold":2}]})", "[[7,12],[3]]"},
      {R"({"si":[{"cards":null,"winGold":0}]})", "null"},
      {R"({"si":[{"cards":[],"winGold":0}]})", "[]"},
      {R"({"si":[]})", ""},
      {R"({"si":[{"cards":[[1,2)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spin_list);
    EXPECT_EQ(CardsOf(c.spin_list), c.cards);
  }
}

}  // namespace
}  // namespace korvu::game

namespace korvu::game {
namespace {

// Ids are drawn from batches of the system's bytes: across many batches and two threads,
// every id is new and none is all zeros (an unfilled batch).
TEST(RoundIdTest, NeverRepeatsAcrossBatchesAndThreads) {
  constexpr int kPerThread = 1000;
  std::vector<player::RoundId> ids(2 * kPerThread);
  std::thread other([&ids] {
    for (int i = 0; i < kPerThread; ++i) ids[kPerThread + i] = NewRoundId();
  });
  for (int i = 0; i < kPerThread; ++i) ids[i] = NewRoundId();
  other.join();
  const player::RoundId zero{};
  std::set<player::RoundId> seen;
  for (const player::RoundId& id : ids) {
    EXPECT_NE(id, zero);
    EXPECT_TRUE(seen.insert(id).second) << player::RoundIdHex(id);
  }
}

}  // namespace
}  // namespace korvu::game
