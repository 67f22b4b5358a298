/*
 * Calls the game handlers directly, as a server would, and checks three things after each call:
 * the reply, the session left in the slot table and the log lines written. Sign-in comes first in
 * nearly every test, because it creates the session and hands out the uid and token that the other
 * routes demand in their headers. Tests then reach into the same session through the table, to set
 * up a state or to see what a request changed. The last test stands apart and pins the fixed bet
 * table that game info sends.
 */
#include "game/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "game/bet_info.h"
#include "support/credits.h"
#include "support/fake_headers.h"
#include "game/token.h"
#include "support/log_capture.h"
#include "support/shipped_engine.h"

namespace korvu::game {
namespace {

using testing::FakeHeaders;
using testing::LogCapture;

// Each test gets a table and an Api of its own, so ids start again at 100001 and Size() counts
// only the sessions of that test.
class ApiTest : public ::testing::Test {
 protected:
  // A signed-in player's headers.
  FakeHeaders SignIn() {
    auth2::AuthReq req;
    req.set_gametype("KORVU");
    auth2::AuthRet ret = api.Auth(FakeHeaders(), req);
    return FakeHeaders(ret.user().uid(), "KORVU", ret.token());
  }

  // Declared before api, which is built from it: members are built in this order and destroyed in
  // reverse, so the table outlives its user.
  player::SlotTable slots{nullptr, [](int64_t) { return false; }};
  Api api{slots, testing::ShippedEngine()};
};

TEST_F(ApiTest, SignInGivesSequentialIdsAndUnguessableTokens) {
  auth2::AuthReq req;
  req.set_gametype("KORVU");
  req.set_uid("555");  // ignored: every sign-in is a new player
  auth2::AuthRet first = api.Auth(FakeHeaders(), req);
  auth2::AuthRet second = api.Auth(FakeHeaders(), req);
  EXPECT_EQ(first.user().uid(), "100001");
  EXPECT_EQ(second.user().uid(), "100002");
  EXPECT_EQ(first.user().gametype(), "KORVU");
  // regex_match must cover the whole token, so the length is exactly 25. The set has 32
  // characters, five bits each, which gives room for 125 bits.
  EXPECT_TRUE(std::regex_match(first.token(), std::regex("[0-9a-v]{25}"))) << first.token();
  EXPECT_NE(first.token(), second.token());
  // A reply with just these three fields must serialize to the same bytes; a further field set by
  // Auth would make the first string longer.
  auth2::AuthRet blank;
  blank.mutable_user()->set_uid(first.user().uid());
  blank.mutable_user()->set_gametype("KORVU");
  blank.set_token(first.token());
  EXPECT_EQ(first.SerializeAsString(), blank.SerializeAsString()) << "no other field is set";

  auto session = slots.GetSlot("KORVU", "100001");
  EXPECT_EQ(session->Token.Get(), first.token());
  EXPECT_EQ(testing::Credits(session->Balance), 100000);
}

// A request whose deadline has passed by the time its player's turn comes is refused in the
// route's usual form, and nothing of it is played, charged or refreshed.
TEST_F(ApiTest, ARequestPastItsDeadlineChangesNothing) {
  FakeHeaders h = SignIn();
  // Already past before the call, so the refusal does not depend on how fast the test runs.
  h.SetDeadline(std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  slot::SpinReq spin;
  spin.set_bet(2);
  EXPECT_EQ(api.Spin(h, spin).err(), "server.busy");
  slot::BuyFreeReq buy;
  buy.set_bet(2);
  buy.set_count(1);
  buy.set_buybonus(100);
  // One feature was asked for, so a count of 0 shows that the purchase did not happen.
  EXPECT_EQ(api.BuyFree(h, buy).count(), 0);
  EXPECT_EQ(api.GetInfo(h, slot::GetInfoReq()).uid(), "") << "the refused form";
  auto session = slots.GetSlot("KORVU", std::string(h.Get("uid")));
  // Compared in billionths, so that even the smallest charge would show. The int64_t factor
  // matters: 100000 times 1000000000 is 10^14, which overflows a 32-bit int.
  EXPECT_EQ(session->Balance.Nanos(), 100000 * int64_t{1000000000});
  EXPECT_EQ(session->SpinCount.Get(), 0);
  EXPECT_EQ(session->FreeSpCount.Get(), 0);
  // The same request in time is served.
  h.SetDeadline(std::chrono::steady_clock::now() + std::chrono::minutes(1));
  // The same headers and bet now succeed, so the deadline alone caused the refusals above.
  EXPECT_EQ(api.Spin(h, spin).err(), "");
  EXPECT_EQ(session->SpinCount.Get(), 1);
}

TEST_F(ApiTest, ConcurrentSignInsNeverShareAnIdOrToken) {
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> uids, tokens;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        auth2::AuthRet r = api.Auth(FakeHeaders(), auth2::AuthReq());
        // Taken only after Auth has returned, so that the sign-ins themselves can overlap; the
        // lock guards just the two sets.
        std::lock_guard<std::mutex> lock(mu);
        uids.insert(r.user().uid());
        tokens.insert(r.token());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads of 250 sign-ins make 1000. A set drops duplicates, so one shared id or token
  // would leave the size at 999.
  EXPECT_EQ(uids.size(), 1000u);
  EXPECT_EQ(tokens.size(), 1000u);
  EXPECT_TRUE(slots.HasSlot("", "101000")) << "without a game type the key is the uid alone";
}

TEST_F(ApiTest, GetInfoOfANewPlayer) {
  FakeHeaders h = SignIn();
  // Started after the sign-in, so it holds only what GetInfo writes.
  LogCapture logs;
  slot::GetInfoRet r = api.GetInfo(h, slot::GetInfoReq());
  EXPECT_EQ(r.uid(), "100001");
  EXPECT_EQ(r.balance(), 100000);
  EXPECT_EQ(r.bet(), 2);
  EXPECT_EQ(r.freespcount(), 0);
  EXPECT_EQ(r.buybonus(), 100);
  EXPECT_EQ(r.rate(), 10);
  EXPECT_EQ(r.currency(), "USD");
  EXPECT_EQ(r.pic(), "");
  EXPECT_EQ(r.customdata(), "");
  EXPECT_EQ(r.select(), 0);
  EXPECT_EQ(r.betinfo(), BetInfo);
  EXPECT_FALSE(r.has_betoption());
  EXPECT_TRUE(logs.Entries().empty());
}

TEST_F(ApiTest, GetInfoReportsTheRunningFreeGameAndBothPools) {
  FakeHeaders h = SignIn();
  auto s = slots.GetSlot("KORVU", "100001");
  s->FgCount.Set(5);
  // The reply shows one balance, the sum of the two pools: 50 + 900 = 950.
  testing::SetCredits(s->RealBalance, 50);
  testing::SetCredits(s->Balance, 900);
  s->Select.Set(-1);
  s->Data.Set("{\"Tw\":1}");
  slot::GetInfoRet r = api.GetInfo(h, slot::GetInfoReq());
  EXPECT_EQ(r.freespcount(), 5);
  EXPECT_EQ(r.balance(), 950);
  EXPECT_EQ(r.select(), -1);
  EXPECT_EQ(r.customdata(), "{\"Tw\":1}");
}

TEST_F(ApiTest, GetInfoDropsBoughtFeaturesNoPoolCanPayFor) {
  // The price is 3 features times bet 2 times 100, which is 600. It is all or nothing: 500 credits
  // would cover two features, yet the count drops to 0 and not to 2.
  const struct {
    double balance, real;
    int64_t want_count;
  } cases[] = {
      {500, 0, 0},    // price 600 exceeds both pools
      {600, 0, 3},    // equal is enough
      {0, 700, 3},    // one pool suffices
      {599, 599, 0},  // pools are never added
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.balance);
    // A new player for each case, so that no count or credit carries over from the case before.
    FakeHeaders h = SignIn();
    auto s = slots.GetSlot("KORVU", std::string(h.Get("uid")));
    s->FreeSpCount.Set(3);
    testing::SetCredits(s->BuyBet, 2);
    s->SpinType.Set(2);
    testing::SetCredits(s->Balance, c.balance);
    testing::SetCredits(s->RealBalance, c.real);
    // The reply is ignored; the call is made for what it does to the stored session.
    api.GetInfo(h, slot::GetInfoReq());
    EXPECT_EQ(s->FreeSpCount.Get(), c.want_count);
    EXPECT_EQ(s->SpinType.Get(), 2) << "the spin type is left alone";
    // Dropped features are not refunded: the balance is still what the case set.
    EXPECT_EQ(testing::Credits(s->Balance), c.balance);
  }
}

TEST_F(ApiTest, GetInfoRefusals) {
  FakeHeaders ok = SignIn();
  const std::string uid(ok.Get("uid"));
  const std::string token(ok.Get("token"));
  // The log line tells which check stopped the request. The second case has an empty token as well
  // as a foreign game type and is logged for the game type, so that check comes before the
  // token's.
  const struct {
    FakeHeaders headers;
    std::string want_log;
  } cases[] = {
      {FakeHeaders("", "KORVU", token), "WARN GetInfo uid error \n"},
      {FakeHeaders("77", "KORVU2", ""), "WARN gameType error \n KORVU2 KORVU"},
      {FakeHeaders(uid, "KORVU", "wrong"), "WARN token error" + uid + "KORVU"},
      {FakeHeaders(uid, "KORVU", ""), "WARN token error" + uid + "KORVU"},
      {FakeHeaders("88", "KORVU", "x"), "WARN token error88KORVU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_log);
    LogCapture logs;
    slot::GetInfoRet r = api.GetInfo(c.headers, slot::GetInfoReq());
    EXPECT_EQ(r.ByteSizeLong(), 0u);
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{c.want_log});
  }
  EXPECT_FALSE(slots.HasSlot("KORVU2", "77"));
  EXPECT_FALSE(slots.HasSlot("KORVU", "88")) << "a failed identification stores nothing";
  // The one session is that of the player signed in at the top.
  EXPECT_EQ(slots.Size(), 1u);
}

// Every game route refuses the same ways to identify a player, and none of them stores,
// changes or echoes anything for a request that fails.
TEST_F(ApiTest, OnlyTheSignedInSessionWithItsOwnTokenIsServed) {
  FakeHeaders ok = SignIn();
  const std::string uid(ok.Get("uid")), token(ok.Get("token"));
  // One byte over the longest value accepted. It is also long enough to be searched for in the log
  // lines without chance matches.
  const std::string long_uid(65, '1');
  // Two kinds of refusal share one reply but differ in the log. Well-formed values that do not
  // match a session are logged with the uid and game type; values that are too long, repeated or
  // hold unusual bytes leave the bare text. The case of uid 100002 carries a genuine token of
  // another player, which shows that a token counts only for its own uid.
  const struct {
    const char* name;
    FakeHeaders headers;
    std::string want_log;
  } cases[] = {
      {"no token", FakeHeaders(uid, "KORVU", ""), "WARN token error" + uid + "KORVU"},
      {"wrong token", FakeHeaders(uid, "KORVU", token + "x"), "WARN token error" + uid + "KORVU"},
      {"never signed in", FakeHeaders("100002", "KORVU", token), "WARN token error100002KORVU"},
      {"uid of 65 bytes", FakeHeaders(long_uid, "KORVU", token), "WARN token error"},
      {"token of 65 bytes", FakeHeaders(uid, "KORVU", std::string(65, 'a')), "WARN token error"},
      {"control byte in uid", FakeHeaders(uid + "\x01", "KORVU", token), "WARN token error"},
      {"byte above ASCII in gt", FakeHeaders(uid, "KORVU\xc3\xa9", token), "WARN token error"},
      {"uid twice", FakeHeaders(uid, "KORVU", token).Repeat("uid"), "WARN token error"},
      {"gt twice", FakeHeaders(uid, "KORVU", token).Repeat("gt"), "WARN token error"},
      {"token twice", FakeHeaders(uid, "KORVU", token).Repeat("token"), "WARN token error"},
      {"the uid in another game type", FakeHeaders(uid, "KORVU1", token),
       "WARN token error" + uid + "KORVU1"},
  };
  slot::SpinReq spin;
  spin.set_bet(1);
  slot::BuyFreeReq buy;
  buy.set_bet(1);
  buy.set_count(1);
  buy.set_buybonus(100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // In a scope of its own, so this capture ends before the next one starts and holds the
      // spin's line alone.
      LogCapture logs;
      EXPECT_EQ(api.Spin(c.headers, spin).err(), "server.dlgq");
      EXPECT_EQ(logs.Lines(), std::vector<std::string>{c.want_log});
    }
    LogCapture logs;
    // The length is given because the second byte is zero, where a plain C string would end.
    EXPECT_EQ(api.Heart(c.headers, slot::HeartReq()).SerializeAsString(), std::string("\x12\x00", 2));
    EXPECT_EQ(api.BuyFree(c.headers, buy).count(), 0);
    EXPECT_EQ(api.GetFreeInfo(c.headers, slot::GetFreeInfoReq()).ByteSizeLong(), 0u);
    // The game-info route checks the game type before the player.
    if (c.headers.Get("gt") == "KORVU") {
      EXPECT_EQ(api.GetInfo(c.headers, slot::GetInfoReq()).ByteSizeLong(), 0u);
    }
    for (const std::string& line : logs.Lines()) {
      EXPECT_EQ(line.find(long_uid), std::string::npos) << "an unusable value is never repeated";
    }
  }
  EXPECT_EQ(slots.Size(), 1u);
  // The real player is read only after all the cases: a single spin or purchase let through would
  // have changed the credit.
  const slot::GetInfoRet info = api.GetInfo(ok, slot::GetInfoReq());
  EXPECT_EQ(info.balance(), 100000);
  // An empty purchase request buys nothing and answers with the stored count, so it serves as a
  // read here.
  EXPECT_EQ(api.BuyFree(ok, slot::BuyFreeReq()).count(), 0) << "no purchase reached the player";
}

TEST_F(ApiTest, SignInAlwaysStartsAFreshSessionAndAnIdleOneEndsIt) {
  // Read by the table's sweeper thread too.
  std::atomic<int64_t> now{1000};
  // Declared after the clock value, so the table is destroyed first and its clock function never
  // reads a variable that is gone.
  player::SlotTable table([&] { return now.load(); }, [](int64_t) { return false; });
  Api a(table, testing::ShippedEngine());
  // A session that somebody left under the next uid is not handed to the next player.
  auto squatted = table.GetSlot("KORVU", "100001");
  // A mark on the old session: had the sign-in taken it over, game info would show 1 credit and
  // not 100000.
  testing::SetCredits(squatted->Balance, 1);
  squatted->FreeSpCount.Set(499);
  auth2::AuthReq req;
  req.set_gametype("KORVU");
  const auth2::AuthRet ret = a.Auth(FakeHeaders(), req);
  ASSERT_EQ(ret.user().uid(), "100001");
  const FakeHeaders h(ret.user().uid(), "KORVU", ret.token());
  EXPECT_EQ(a.GetInfo(h, slot::GetInfoReq()).balance(), 100000);
  EXPECT_EQ(a.BuyFree(h, slot::BuyFreeReq()).count(), 0);

  now += player::SlotTable::kIdleSeconds + 1;
  // Called here with the clock already moved one second past the idle limit, so the test need not
  // wait for the sweeper thread.
  table.SweepOnce(now);
  LogCapture logs;
  EXPECT_EQ(a.GetInfo(h, slot::GetInfoReq()).ByteSizeLong(), 0u) << "the sign-in ended with its session";
  // A blank token does not match a session that is gone, and the size below shows that asking for
  // it did not create one.
  EXPECT_EQ(a.Spin(FakeHeaders(ret.user().uid(), "KORVU", ""), slot::SpinReq()).err(), "server.dlgq");
  EXPECT_EQ(table.Size(), 0u);
}

TEST_F(ApiTest, SignInWithAnUnusableGameTypeKeepsNothing) {
  // One value is a byte too long, the other holds a control byte. Both replies still carry a uid,
  // but no session stands behind it.
  for (const std::string& gt : {std::string(65, 'K'), std::string("KOR\nVU")}) {
    auth2::AuthReq req;
    req.set_gametype(gt);
    const auth2::AuthRet ret = api.Auth(FakeHeaders(), req);
    EXPECT_FALSE(ret.user().uid().empty());
  }
  EXPECT_EQ(slots.Size(), 0u);
}

TEST_F(ApiTest, HeartbeatIsAlwaysTwoBytesAndKeepsTheSessionAlive) {
  FakeHeaders ok = SignIn();
  // A client cannot tell a refused heartbeat from an accepted one; only the log differs. Unlike
  // game info, this route has no game type check of its own, so KORVU2 ends as a token error.
  const struct {
    FakeHeaders headers;
    std::vector<std::string> want_logs;
  } cases[] = {
      {ok, {}},
      {FakeHeaders(std::string(ok.Get("uid")), "KORVU", "bad"),
       {"WARN token error" + std::string(ok.Get("uid")) + "KORVU"}},
      {FakeHeaders("", "KORVU", ""), {"WARN Spin uid error \n"}},
      {FakeHeaders("7", "KORVU2", ""), {"WARN token error7KORVU2"}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    slot::HeartRet r = api.Heart(c.headers, slot::HeartReq());
    EXPECT_EQ(r.SerializeAsString(), std::string("\x12\x00", 2));
    EXPECT_EQ(logs.Lines(), c.want_logs);
  }
  EXPECT_FALSE(slots.HasSlot("KORVU2", "7"));
  EXPECT_EQ(slots.Size(), 1u);
}

// Spin and purchase under an Idempotency-Key: a key is held to the identity headers' bounds,
// a repeat answers the first reply's bytes and plays nothing, and a key names one request.
TEST_F(ApiTest, IdempotencyKeys) {
  const FakeHeaders h = SignIn();
  slot::SpinReq spin;
  spin.set_bet(1);
  // Each set of headers starts from a valid sign-in, so only the key can be the reason for the
  // refusal.
  const struct {
    const char* name;
    FakeHeaders headers;
  } malformed[] = {
      {"65 bytes", FakeHeaders(h).Set("Idempotency-Key", std::string(65, 'k'))},
      {"a control byte", FakeHeaders(h).Set("Idempotency-Key", "a\tb")},
      {"a byte above ASCII", FakeHeaders(h).Set("Idempotency-Key", "caf\xc3\xa9")},
      {"given twice", FakeHeaders(h).Set("Idempotency-Key", "k").Repeat("Idempotency-Key")},
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api.Spin(c.headers, spin).err(), "server.dlgq");
    EXPECT_EQ(api.BuyFree(c.headers, slot::BuyFreeReq()).SerializeAsString(), "");
  }
  EXPECT_EQ(api.GetInfo(h, slot::GetInfoReq()).balance(), 100000) << "nothing was played";

  // The edge of what is accepted: 64 bytes, each the last printable ASCII character.
  const FakeHeaders keyed = FakeHeaders(h).Set("Idempotency-Key", std::string(64, '~'));
  std::string first, again;
  const slot::SpinRet ret = api.Spin(keyed, spin, &first);
  ASSERT_FALSE(first.empty()) << "a kept reply is handed over as bytes";
  EXPECT_EQ(ret.SerializeAsString(), first);
  api.Spin(keyed, spin, &again);
  EXPECT_EQ(again, first);
  EXPECT_EQ(api.Spin(keyed, spin).SerializeAsString(), first) << "decoded when no bytes are taken";
  // Three calls under one key moved the credit once: it still equals the balance in the first
  // reply.
  EXPECT_EQ(api.GetInfo(h, slot::GetInfoReq()).balance(), ret.balance());
  // The same key with another mode is another request, so it is refused and not answered with the
  // kept reply.
  slot::SpinReq other = spin;
  other.set_mode(1);
  EXPECT_EQ(api.Spin(keyed, other).err(), "server.idem");
  // Without a key no reply is kept, the string stays empty and the returned message is the only
  // answer.
  std::string unkept;
  EXPECT_EQ(api.Spin(h, spin, &unkept).err(), "") << "without a key, a spin is a spin";
  EXPECT_TRUE(unkept.empty());
}

TEST(BetInfo, IsTheFixedPrettyPrintedTable) {
  // Counts bytes, not characters, and includes the newline at each end. Game info sends this text
  // unchanged, so an edit to the table alters the reply.
  EXPECT_EQ(BetInfo.size(), 4239u);
  EXPECT_EQ(BetInfo.substr(0, 2), "\n{");
  EXPECT_EQ(BetInfo.substr(BetInfo.size() - 2), "}\n");
  EXPECT_EQ(BetInfo.find('\t'), std::string_view::npos);
  EXPECT_EQ(BetInfo.find(" \n"), std::string_view::npos);
  // The ordered type keeps members as they stand in the text; the plain one sorts them by name,
  // and the dump at the end would no longer match.
  const auto doc = nlohmann::ordered_json::parse(BetInfo);
  std::vector<std::string> currencies;
  for (const auto& [k, v] : doc["Betdx"].items()) currencies.push_back(k);
  EXPECT_EQ(currencies, (std::vector<std::string>{"BDT", "BRL", "IDR", "INR", "KHR", "MMK", "PHP",
                                                  "PKR", "THB", "USD", "VND"}));
  EXPECT_EQ(doc["Betdx"]["IDR"]["isK"], true);
  EXPECT_EQ(doc["Betdx"]["IDR"]["rate"], 1000);
  EXPECT_EQ(doc["Betdx"]["THB"]["symbol"], "฿");
  EXPECT_EQ(doc["Betdx"]["USD"]["size"].dump(), "[0.01,0.03,0.05,0.1,0.2,0.5]");
  EXPECT_EQ(doc["Betmul"].dump(), "[1,2,3,4,5,6,7,8,9,10]");
  EXPECT_EQ(doc["params"], "{}");
  // Leaves out the newline at each end: 4239 bytes less 2, starting at index 1.
  EXPECT_EQ(doc.dump(4), std::string(BetInfo.substr(1, BetInfo.size() - 2)))
      << "members in order, four-blank indent";
}

}  // namespace
}  // namespace korvu::game
