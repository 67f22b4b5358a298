// Spin, purchase and free-round info: the money rules around the engine.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "game/api.h"
#include "player/redis_store.h"
#include "support/credits.h"
#include "support/fake_headers.h"
#include "support/log_capture.h"
#include "support/redis_server.h"
#include "support/shipped_engine.h"

namespace korvu::game {
namespace {

using testing::FakeHeaders;
using testing::LogCapture;

// The line win of a spin, read from its images: the sum of their line pays.
double WinOf(const std::string& spin_list) {
  const auto doc = nlohmann::json::parse(spin_list);
  double win = 0;
  for (const auto& img : doc["si"]) win += img["winGold"].get<double>();
  return win;
}

class PlayTest : public ::testing::Test {
 protected:
  PlayTest() {
    auth2::AuthReq req;
    req.set_gametype("KORVU");
    auth2::AuthRet ret = api.Auth(FakeHeaders(), req);
    h = FakeHeaders(ret.user().uid(), "KORVU", ret.token());
    s = slots.GetSlot("KORVU", ret.user().uid());
  }
  slot::SpinRet Spin(double bet) {
    slot::SpinReq req;
    req.set_bet(bet);
    return api.Spin(h, req);
  }
  slot::BuyFreeRet Buy(double bet, int64_t count, double bonus = 100) {
    slot::BuyFreeReq req;
    req.set_bet(bet);
    req.set_count(count);
    req.set_buybonus(bonus);
    return api.BuyFree(h, req);
  }
  // Spins at `bet` until a spin awards a free game; returns how many free spins it gave.
  int64_t SpinUntilAward(double bet) {
    for (int i = 0; i < 20000; ++i) {
      slot::SpinRet r = Spin(bet);
      if (r.free() > 0) return r.free();
    }
    ADD_FAILURE() << "no free game in 20000 spins";
    return 0;
  }

  player::SlotTable slots{nullptr, [](int64_t) { return false; }};
  Api api{slots, testing::ShippedEngine()};
  FakeHeaders h;
  std::shared_ptr<player::Slot> s;
};

TEST_F(PlayTest, PaidSpinOfANewPlayer) {
  slot::SpinRet r = Spin(2);
  ASSERT_EQ(r.err(), "");
  const double win = WinOf(r.spinlist());
  EXPECT_DOUBLE_EQ(r.balance(), 100000 - 2 + win) << r.spinlist();
  EXPECT_EQ(r.bet(), 2.0f);
  EXPECT_DOUBLE_EQ(r.mul(), win / 2);
  EXPECT_EQ(r.orderid().rfind(s->dbo.Uid, 0), 0u);
  EXPECT_EQ(r.orderid().size(), s->dbo.Uid.size() + 9);
  EXPECT_EQ(s->SpinCount.Get(), 1);
  EXPECT_EQ(testing::Credits(s->SpinBalance), 2);
  EXPECT_EQ(s->WinCount.Get(), win > 0 ? 1 : 0);
  EXPECT_EQ(s->FgCount.Get(), r.free());
  EXPECT_FALSE(s->Data.Get().empty());
  EXPECT_EQ(testing::Credits(s->Bet), 2);
}

TEST_F(PlayTest, RefusedSpinsChangeNothing) {
  const struct {
    const char* name;
    FakeHeaders headers;
    double bet, balance, real;
    const char* want_err;
    std::vector<std::string> want_logs;
  } cases[] = {
      {"no uid", FakeHeaders("", "KORVU", "t"), 1, 100000, 0, "server.bhf", {"WARN Spin uid error \n"}},
      {"pools alone too small", h, 1, 0.5, 0.8, "server.bz", {}},
      {"nan bet", h, std::nan(""), 100000, 0, "server.bet", {"WARN spin bet error KORVU NaN"}},
      {"negative bet", h, -5, 100000, 0, "server.bet", {"WARN spin bet error KORVU -5.000000"}},
      {"zero bet", h, 0, 100000, 0, "server.bet", {"WARN spin bet error KORVU 0.000000"}},
      {"bet below a billionth", h, 1e-12, 100000, 0, "server.bet", {"WARN spin bet error KORVU 0.000000"}},
      {"bet that stores as 0", h, 4.9e-10, 100000, 0, "server.bet", {"WARN spin bet error KORVU 0.000000"}},
      {"infinite bet", h, INFINITY, 100000, 0, "server.bet", {"WARN spin bet error KORVU +Inf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SetCredits(s->Balance, c.balance);
    testing::SetCredits(s->RealBalance, c.real);
    LogCapture logs;
    slot::SpinReq req;
    req.set_bet(c.bet);
    slot::SpinRet r = api.Spin(c.headers, req);
    EXPECT_EQ(r.err(), c.want_err);
    EXPECT_EQ(r.ByteSizeLong(), 2 + r.err().size()) << "only err is set";
    EXPECT_EQ(logs.Lines(), c.want_logs);
    EXPECT_EQ(testing::Credits(s->Balance), c.balance);
    EXPECT_EQ(testing::Credits(s->RealBalance), c.real);
    EXPECT_EQ(s->SpinCount.Get(), 0);
    EXPECT_EQ(s->Data.Get(), "");
  }
  LogCapture logs;
  slot::SpinReq req;
  req.set_bet(1);
  EXPECT_EQ(api.Spin(FakeHeaders(s->dbo.Uid, "KORVU", "wrong"), req).err(), "server.dlgq");
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"WARN token error" + s->dbo.Uid + "KORVU"});
}

TEST_F(PlayTest, NetAmountGoesToTheSecondPoolWhenItCoversTheCost) {
  testing::SetCredits(s->Balance, 100);
  testing::SetCredits(s->RealBalance, 1);
  slot::SpinRet r = Spin(1);
  ASSERT_EQ(r.err(), "");
  const double win = WinOf(r.spinlist());
  EXPECT_EQ(testing::Credits(s->Balance), 100);
  EXPECT_DOUBLE_EQ(testing::Credits(s->RealBalance), win);
  EXPECT_DOUBLE_EQ(r.balance(), 100 + win);
}

TEST_F(PlayTest, FreeSpinsCostNothingAndKeepTheStoredBet) {
  const int64_t awarded = SpinUntilAward(2);
  ASSERT_GT(awarded, 0);
  const double before = static_cast<double>(s->GetBalance()) / 1e9;
  LogCapture logs;
  slot::SpinRet r = Spin(5);
  EXPECT_EQ(r.bet(), 2.0f);
  EXPECT_EQ(r.free(), awarded - 1);
  EXPECT_DOUBLE_EQ(r.balance(), before + WinOf(r.spinlist()));
  EXPECT_EQ(testing::Credits(s->Bet), 2);
  EXPECT_EQ(s->SpinType.Get(), player::kSpinFree);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"WARN free bet err 5.000000 2.000000"});
  // A broken bet does not matter during a free game: the stored one is played.
  EXPECT_EQ(Spin(std::nan("")).err(), "");
}

TEST_F(PlayTest, PurchaseIsPaidAndPlayedByTheSpinAtItsBet) {
  slot::BuyFreeRet b = Buy(2, 1);
  EXPECT_EQ(b.bet(), 2);
  EXPECT_EQ(b.count(), 1);
  EXPECT_EQ(b.buybonus(), 100);
  EXPECT_EQ(testing::Credits(s->Balance), 100000) << "a purchase takes no credit";
  EXPECT_EQ(s->SpinType.Get(), player::kSpinBuyTrigger);

  slot::SpinRet trigger = Spin(2);
  ASSERT_EQ(trigger.err(), "");
  const auto img = nlohmann::json::parse(trigger.spinlist())["si"][0];
  for (int reel : {0, 2, 4}) {
    const auto& col = img["cards"][reel];
    EXPECT_TRUE(col[0] == 12 || col[1] == 12 || col[2] == 12) << "reel " << reel + 1 << ": " << img;
  }
  EXPECT_TRUE(img["wonFreeSpins"].get<bool>());
  EXPECT_EQ(trigger.free(), img["gainedFreeSpins"].get<int64_t>());
  EXPECT_GT(trigger.free(), 0);
  EXPECT_DOUBLE_EQ(trigger.balance(), 100000 - 200);
  EXPECT_EQ(s->FreeSpCount.Get(), 0);
  EXPECT_EQ(s->SpinType.Get(), player::kSpinBoughtFree);
  EXPECT_EQ(testing::Credits(s->SpinBalance), 200);
}

TEST_F(PlayTest, PurchaseAtAnotherBetStaysPending) {
  Buy(2, 1);
  LogCapture logs;
  slot::SpinRet r = Spin(1);
  ASSERT_EQ(r.err(), "");
  EXPECT_DOUBLE_EQ(r.balance(), 100000 - 1 + WinOf(r.spinlist()));
  EXPECT_EQ(s->FreeSpCount.Get(), 1);
  EXPECT_EQ(s->SpinType.Get(), player::kSpinBuyTrigger);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"WARN buy bet err KORVU 1.000000 2.000000"});
  EXPECT_EQ(testing::Credits(s->Bet), 1);
}

// The purchase keeps the bet it was bought at: spins at other bets are ordinary paid spins,
// however many, and the spin at the purchase's bet pays 100 of that bet.
TEST_F(PlayTest, PendingPurchaseKeepsItsBetWhateverIsSpunMeanwhile) {
  ASSERT_EQ(Buy(1, 1).count(), 1);
  for (int i = 0; i < 3; ++i) {
    const double spent = testing::Credits(s->SpinBalance);
    ASSERT_EQ(s->FgCount.Get(), 0);
    ASSERT_EQ(Spin(2).err(), "");
    EXPECT_EQ(testing::Credits(s->SpinBalance), spent + 2) << "spin " << i << " at 2 is an ordinary spin";
    EXPECT_EQ(s->FreeSpCount.Get(), 1);
    EXPECT_EQ(testing::Credits(s->BuyBet), 1);
    while (s->FgCount.Get() > 0) ASSERT_EQ(Spin(2).err(), "");
  }
  const double spent = testing::Credits(s->SpinBalance);
  slot::SpinRet r = Spin(1);
  ASSERT_EQ(r.err(), "");
  EXPECT_EQ(testing::Credits(s->SpinBalance), spent + 100) << "paid at the bet it was bought at";
  EXPECT_EQ(r.bet(), 1.0f);
  EXPECT_GT(r.free(), 0);
  EXPECT_EQ(s->FreeSpCount.Get(), 0);
}

TEST_F(PlayTest, StakeIsTheBetAsStored) {
  const struct {
    double bet;
    int64_t stored_nanos;
  } cases[] = {{5e-10, 1}, {1.0000000004, 1000000000}, {0.1234567896, 123456790}, {2.5e-9, 3}};
  auto nanos = [](double v) { return std::llround(v * 1e9); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bet);
    const int64_t spent = nanos(testing::Credits(s->SpinBalance));
    slot::SpinRet r = Spin(c.bet);
    ASSERT_EQ(r.err(), "");
    EXPECT_EQ(nanos(testing::Credits(s->SpinBalance)), spent + c.stored_nanos);
    EXPECT_EQ(nanos(testing::Credits(s->Bet)), c.stored_nanos);
    while (r.free() > 0) {  // a free game is played out at the stored bet
      r = Spin(c.bet);
      ASSERT_EQ(r.err(), "");
    }
  }
}

TEST_F(PlayTest, PurchaseRefusals) {
  s->FgCount.Set(0);
  const struct {
    const char* name;
    double bet;
    int64_t count;
    double bonus;
    int64_t fg_count;
    bool only_bonus;
    std::vector<std::string> want_logs;
    double pending_bet = 0;  // the pending purchase's bet; 0: the request's
  } cases[] = {
      {"bonus other than 100", 2, 1, 50, 0, true, {"WARN BuyBonus error \n"}},
      {"price above both pools", 1000.01, 1, 100, 0, false, {}},
      {"zero count", 2, 0, 100, 0, false, {}},
      {"negative count", 2, -3, 100, 0, false, {}},
      {"nan bet", std::nan(""), 1, 100, 0, false, {}},
      {"negative bet", -1, 1, 100, 0, false, {}},
      {"count that would overflow", 1e-9, std::numeric_limits<int64_t>::max(), 100, 0, false, {}},
      {"during a free game", 2, 1, 100, 4, false, {}},
      {"bet that stores as 0", 4e-10, 1, 100, 0, false, {}},
      {"bet other than the pending purchase's", 2, 1, 100, 0, false, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s->FgCount.Set(c.fg_count);
    testing::SetCredits(s->Bet, 3);
    s->FreeSpCount.Set(1);
    testing::SetCredits(s->BuyBet, c.pending_bet != 0 ? c.pending_bet : c.bet);
    s->SpinType.Set(0);
    LogCapture logs;
    slot::BuyFreeRet r = Buy(c.bet, c.count, c.bonus);
    EXPECT_EQ(r.buybonus(), 100);
    EXPECT_EQ(r.bet(), c.only_bonus ? 0 : 3);
    EXPECT_EQ(r.count(), c.only_bonus ? 0 : 1);
    EXPECT_EQ(testing::Credits(s->Bet), 3);
    EXPECT_EQ(s->FreeSpCount.Get(), 1);
    EXPECT_EQ(s->SpinType.Get(), 0);
    EXPECT_EQ(logs.Lines(), c.want_logs);
  }
}

// Found by fuzzing: the guard of the pending count subtracted the stored count from the
// largest value, which itself overflows when the stored count is negative (UBSan stops
// this test in the sanitizer build). The sum is now checked as a sum.
TEST_F(PlayTest, PendingCountGuardNeverOverflows) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    const char* name;
    int64_t stored;
    int64_t count;
    double bet;
    int64_t want;
  } cases[] = {
      {"negative stored count, largest purchase", -1, kMax, 1e-9, -1},
      {"negative stored count, affordable purchase", -1, 1, 2, 0},
      {"largest stored count", kMax, 1, 2, kMax},
      {"sum one past the largest", 2, kMax - 1, 1e-9, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s->FgCount.Set(0);
    s->FreeSpCount.Set(c.stored);
    testing::SetCredits(s->BuyBet, c.bet);
    slot::BuyFreeRet r = Buy(c.bet, c.count);
    EXPECT_EQ(r.count(), c.want);
    EXPECT_EQ(s->FreeSpCount.Get(), c.want);
  }
}

TEST_F(PlayTest, PurchaseAcceptanceComparesEachPoolAlone) {
  EXPECT_EQ(Buy(1000, 1).count(), 1) << "a price equal to the balance is accepted";
  EXPECT_EQ(Buy(2, 1).count(), 1) << "a purchase keeps its bet: another bet is refused meanwhile";
  EXPECT_EQ(Buy(1000, 1).count(), 2) << "a second purchase at the same bet adds up";
  EXPECT_EQ(testing::Credits(s->Bet), 1000);
  EXPECT_EQ(testing::Credits(s->BuyBet), 1000);
  s->FreeSpCount.Set(0);
  testing::SetCredits(s->Balance, 150);
  testing::SetCredits(s->RealBalance, 150);
  EXPECT_EQ(Buy(2, 1).count(), 0) << "200 is more than either pool of 150";
}

TEST_F(PlayTest, PurchaseRequestsOutsideThePlayersSession) {
  const struct {
    FakeHeaders headers;
    std::string want_log;
  } cases[] = {
      {FakeHeaders("", "KORVU", ""), "WARN uid error \n"},
      {FakeHeaders(s->dbo.Uid, "KORVU2", ""), "WARN gameType error \n"},
      {FakeHeaders(s->dbo.Uid, "KORVU", "bad"), "WARN token error" + s->dbo.Uid + "KORVU"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    slot::BuyFreeReq req;
    req.set_bet(2);
    req.set_count(1);
    req.set_buybonus(100);
    EXPECT_EQ(api.BuyFree(c.headers, req).ByteSizeLong(), 0u);
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{c.want_log});
  }
  EXPECT_EQ(s->FreeSpCount.Get(), 0);
}

TEST_F(PlayTest, FreeRoundInfo) {
  slot::GetFreeInfoReq req;
  EXPECT_EQ(api.GetFreeInfo(h, req).ByteSizeLong(), 0u) << "nothing before a free game";

  SpinUntilAward(2);
  testing::SetCredits(s->RealBalance, 50);
  slot::GetFreeInfoRet r = api.GetFreeInfo(h, req);
  EXPECT_EQ(r.status(), 1);
  EXPECT_EQ(r.bet(), 2);
  EXPECT_EQ(r.balance(), testing::Credits(s->Balance)) << "the main pool alone";
  EXPECT_EQ(r.orderid(), "");
  const auto doc = nlohmann::json::parse(r.spinlist());
  ASSERT_EQ(doc["si"].size(), 1u);
  EXPECT_TRUE(doc["si"][0]["wonFreeSpins"].get<bool>());

  s->Data.Set("");
  EXPECT_EQ(api.GetFreeInfo(h, req).spinlist(), "{\"si\":null}");
  s->Data.Set("{\"SpinImage\":[]}");
  EXPECT_EQ(api.GetFreeInfo(h, req).spinlist(), "{\"si\":[]}");
  s->Data.Set("{\"SpinImage\":[null],\"Tw\":\"x\"}");
  LogCapture logs;
  EXPECT_EQ(api.GetFreeInfo(h, req).spinlist(), "{\"si\":[null]}") << "what was read before the fault";
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"ERROR unmarshal customData error"});
}

// Eight threads play one player's spins and purchases at once. The handlers serialise
// them, so the session's books balance: credit = 100000 - costs + wins.
TEST_F(PlayTest, OnePlayersConcurrentRequestsKeepTheBooks) {
  std::vector<std::thread> threads;
  std::atomic<int> spins{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if (i % 50 == t) {
          Buy(1, 1);
        } else if (Spin(1).err().empty()) {
          spins.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s->SpinCount.Get(), spins.load());
  EXPECT_NEAR(static_cast<double>(s->GetBalance()) / 1e9, 100000 - testing::Credits(s->SpinBalance) + testing::Credits(s->WinBalance), 1e-6);
}

// A store of one instance whose first save of a spin is preceded by a save of the same
// player through another instance: the race that two instances behind one address run.
class RacedStore final : public player::SessionStore {
 public:
  RacedStore(player::SessionStore& own, player::SessionStore& other) : own_(own), other_(other) {}
  Result NextUid(int64_t& uid) override { return own_.NextUid(uid); }
  Result Create(const player::Session& fresh) override { return own_.Create(fresh); }
  Loaded Load(std::string_view gt, std::string_view uid, std::string_view token,
              std::string_view receipt_key = {}) override {
    last_ = {std::string(gt), std::string(uid), std::string(token)};
    return own_.Load(gt, uid, token, receipt_key);
  }
  Result Save(Hold& hold, player::Session& value, const Receipt* receipt = nullptr) override {
    if (races_left_ > 0) {
      --races_left_;
      Loaded theirs = other_.Load(last_[0], last_[1], last_[2]);
      EXPECT_EQ(theirs.result, Result::kOk);
      theirs.value.balance_nano -= 7000000000;  // what the other instance's request settled
      // With same_request_, the other instance was serving this very request (a client that
      // asked again elsewhere) and keeps its reply under the request's key.
      const Receipt theirs_kept =
          receipt ? Receipt{receipt->key, receipt->request, their_reply_} : Receipt{};
      EXPECT_EQ(other_.Save(*theirs.hold, theirs.value, same_request_ && receipt ? &theirs_kept : nullptr),
                Result::kOk);
    }
    return own_.Save(hold, value, receipt);
  }
  int64_t LiveSessions() override { return own_.LiveSessions(); }
  int races_left_ = 0;
  bool same_request_ = false;
  std::string their_reply_;

 private:
  player::SessionStore& own_;
  player::SessionStore& other_;
  std::array<std::string, 3> last_;
};

// A spin whose save finds that another instance saved first is played again from the stored
// state, on the same thread that still held its first load, and shows only what it stored.
// Two instances on one Redis, the first one's saves raced by the second.
class RacedSpinTest : public ::testing::Test {
 protected:
  static player::RedisOptions Options(const testing::RedisServer& redis) {
    player::RedisOptions o;
    o.addr = redis.addr();
    o.timeout = std::chrono::seconds(5);
    return o;
  }
  FakeHeaders SignIn() {
    auth2::AuthReq auth;
    auth.set_gametype("KORVU");
    const auth2::AuthRet signed_in = api.Auth(FakeHeaders(), auth);
    return FakeHeaders(signed_in.user().uid(), "KORVU", signed_in.token());
  }
  testing::RedisServer redis;
  player::RedisStore one{Options(redis)}, two{Options(redis)};
  RacedStore raced{one, two};
  Api api{raced, testing::ShippedEngine()};
};

TEST_F(RacedSpinTest, LosingSpinIsPlayedAgainFromTheStoredState) {
  const FakeHeaders h = SignIn();
  slot::SpinReq req;
  req.set_bet(1);

  for (int races : {1, 2}) {  // lost once, then twice in a row: still within the attempts
    SCOPED_TRACE(races);
    const slot::GetInfoRet info = api.GetInfo(h, slot::GetInfoReq());
    const bool free = info.freespcount() > 0;  // the first spin may have awarded a free game
    raced.races_left_ = races;
    const slot::SpinRet r = api.Spin(h, req);
    ASSERT_EQ(r.err(), "");
    EXPECT_EQ(raced.races_left_, 0);
    const double win =
        nlohmann::json::parse(r.spinlist())["si"][0][free ? "winGold" : "totalWinGold"].get<double>();
    EXPECT_NEAR(r.balance(), info.balance() - 7 * races - (free ? 0 : 1) + win, 1e-6)
        << "played on the other's state";
    EXPECT_EQ(api.GetInfo(h, slot::GetInfoReq()).balance(), r.balance()) << "shown as stored";
  }
  // Losing every attempt refuses the spin; nothing of it is stored.
  const double before = api.GetInfo(h, slot::GetInfoReq()).balance();
  raced.races_left_ = 3;
  EXPECT_EQ(api.Spin(h, req).err(), "server.busy");
  EXPECT_NEAR(api.GetInfo(h, slot::GetInfoReq()).balance(), before - 21, 1e-6);
}

// Lost to another instance serving the same request under the same key (a client that asked
// again elsewhere): that instance's reply is the answer, and this one plays nothing.
TEST_F(RacedSpinTest, LosingToTheSameRequestAnswersItsReply) {
  const FakeHeaders h = SignIn();
  slot::SpinReq req;
  req.set_bet(1);
  slot::SpinRet theirs;
  theirs.set_balance(100000 - 7 - 1);
  theirs.set_orderid("theirs");
  raced.their_reply_ = theirs.SerializeAsString();
  raced.same_request_ = true;
  raced.races_left_ = 1;
  std::string bytes;
  api.Spin(FakeHeaders(h).Set("Idempotency-Key", "once"), req, &bytes);
  EXPECT_EQ(raced.races_left_, 0);
  EXPECT_EQ(bytes, raced.their_reply_);
  EXPECT_EQ(api.GetInfo(h, slot::GetInfoReq()).balance(), 100000 - 7) << "settled once, by them";
}

}  // namespace
}  // namespace korvu::game
