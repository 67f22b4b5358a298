// Money over long random sequences of requests: whatever a player does, the credit is the
// starting credit less the stored costs plus the stored wins, to the last stored decimal.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "game/api.h"
#include "player/redis_store.h"
#include "support/fake_headers.h"
#include "support/redis_server.h"
#include "support/shipped_engine.h"

namespace korvu::game {
namespace {

using testing::FakeHeaders;

// Amounts in whole billionths, the unit in which amounts are stored. Rounding halves away
// from zero, computed here independently of the server's own rounding.
int64_t Nanos(double v) {
  const long double scaled = static_cast<long double>(v) * 1000000000.0L;
  return static_cast<int64_t>(scaled < 0 ? std::ceil(scaled - 0.5L) : std::floor(scaled + 0.5L));
}

// What a player's books must be, kept from the requests sent and the replies received.
// Credit is two pools: a spin's net amount goes to the second pool when that pool alone
// covers the cost (free spins cost 0, so their wins land there), else to the first.
struct Books {
  int64_t balance = 100000LL * 1000000000LL, real = 0;
  int64_t Credit() const { return balance + real; }
  int64_t costs = 0, wins = 0;
  int64_t pending = 0, buy_bet = 0, stored_bet = 2000000000;
  int64_t fg = 0;
  // What the sequence went through, so that a run that missed a kind of request shows.
  int bought_played = 0, free_spins = 0, tiny_bets = 0, refused = 0;
};

// Runs against each store: "memory" or "redis" (a redis-server of the test's own).
class MoneyTest : public ::testing::TestWithParam<const char*> {
 protected:
  MoneyTest() {
    auth2::AuthReq req;
    req.set_gametype("KORVU");
    const auth2::AuthRet ret = api.Auth(FakeHeaders(), req);
    h = FakeHeaders(ret.user().uid(), "KORVU", ret.token());
  }

  // A bet of one of three sizes, with decimals beyond the ninth now and then.
  double RandomBet() {
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_real_distribution<double> unit(0, 1);
    switch (kind(rng)) {
      case 0: return 4e-10;                        // stores as 0: refused
      case 1: return 5e-10 + unit(rng) * 5e-9;     // tiny
      case 2: return std::round(unit(rng) * 1000) + 100;  // large
      case 3: return 1.0000000004;                 // rounds down to 1
      default: return std::round(unit(rng) * 1e6) / 1e5 + 0.01 + unit(rng) * 1e-11;  // ordinary
    }
  }

  // One spin at `bet`; updates the books from the reply and checks the reported credit.
  void Spin(double bet) {
    slot::SpinReq req;
    req.set_bet(bet);
    const slot::SpinRet r = api.Spin(h, req);
    const int64_t bet_n = Nanos(bet);
    const bool is_buy = b.pending > 0 && bet_n == b.buy_bet && b.fg == 0;
    int64_t cost = b.fg > 0 ? 0 : is_buy ? 100 * b.buy_bet : bet_n;
    if (b.fg == 0 && !is_buy && bet_n <= 0) {
      ++b.refused;
      ASSERT_EQ(r.err(), "server.bet");
      return;
    }
    if (cost > b.real && cost > b.balance) {
      ++b.refused;
      ASSERT_EQ(r.err(), "server.bz");
      return;
    }
    b.bought_played += is_buy;
    b.free_spins += b.fg > 0;
    b.tiny_bets += b.fg == 0 && bet_n < 10;
    ASSERT_EQ(r.err(), "") << "bet " << bet;
    // A free spin wins its board's line pay; any other spin its total, scatter pay included.
    const auto img = nlohmann::json::parse(r.spinlist())["si"].at(0);
    const int64_t win_n = Nanos(img[b.fg > 0 ? "winGold" : "totalWinGold"].get<double>());
    b.costs += cost;
    b.wins += win_n;
    (cost <= b.real ? b.real : b.balance) += win_n - cost;
    if (is_buy) --b.pending;
    if (b.fg == 0) b.stored_bet = is_buy ? b.buy_bet : bet_n;
    b.fg = r.free();
    ASSERT_EQ(Nanos(r.balance()), b.Credit()) << "after a spin at " << bet;
  }

  void Buy(double bet, int64_t count) {
    slot::BuyFreeReq req;
    req.set_bet(bet);
    req.set_count(count);
    req.set_buybonus(100);
    const slot::BuyFreeRet r = api.BuyFree(h, req);
    const int64_t bet_n = Nanos(bet);
    const double price = static_cast<double>(count) * (static_cast<double>(bet_n) / 1e9) * 100;
    const bool affordable = price <= static_cast<double>(b.real) / 1e9 || price <= static_cast<double>(b.balance) / 1e9;
    const bool accepted = bet_n > 0 && b.fg == 0 && (b.pending == 0 || bet_n == b.buy_bet) && affordable;
    if (accepted) {
      b.pending += count;
      b.buy_bet = bet_n;
    }
    ASSERT_EQ(r.count(), b.pending);
  }

  std::unique_ptr<player::SessionStore> MakeStore() {
    if (std::string(GetParam()) == "memory") return std::make_unique<player::MemoryStore>(slots);
    redis = std::make_unique<testing::RedisServer>();
    player::RedisOptions o;
    o.addr = redis->addr();
    o.timeout = std::chrono::seconds(5);  // a loaded machine must not turn a spin into a refusal
    return std::make_unique<player::RedisStore>(o);
  }

  std::mt19937_64 rng{20261215};
  player::SlotTable slots{nullptr, [](int64_t) { return false; }};
  std::unique_ptr<testing::RedisServer> redis;
  std::unique_ptr<player::SessionStore> store = MakeStore();
  Api api{*store, testing::ShippedEngine()};
  FakeHeaders h;
  Books b;
};

TEST_P(MoneyTest, CreditIsStartLessStoredCostsPlusStoredWins) {
  std::uniform_int_distribution<int> op(0, 19);
  std::uniform_int_distribution<int64_t> count(1, 3);
  double last_bet = 1;
  for (int i = 0; i < 4000 && !HasFatalFailure(); ++i) {
    const int o = op(rng);
    if (o == 0) {
      last_bet = RandomBet();
      Buy(last_bet, count(rng));
    } else if (o < 4 && b.pending > 0) {
      Spin(static_cast<double>(b.buy_bet) / 1e9);  // plays the purchase
    } else if (o < 8) {
      Spin(last_bet);  // repeats a bet, as players do
    } else {
      last_bet = RandomBet();
      Spin(last_bet);
    }
  }
  const slot::GetInfoRet info = api.GetInfo(h, slot::GetInfoReq());
  EXPECT_EQ(Nanos(info.balance()), b.Credit());
  const player::SessionStore::Loaded s = store->Load("KORVU", h.Get("uid"), h.Get("token"));
  ASSERT_EQ(s.result, player::SessionStore::Result::kOk);
  EXPECT_EQ(s.value.spin_balance_nano, b.costs);
  EXPECT_EQ(s.value.win_balance_nano, b.wins);
  // The credit the server reports is the one its stored totals give, not only the one the
  // books above expect.
  EXPECT_EQ(Nanos(info.balance()),
            100000LL * 1000000000LL - s.value.spin_balance_nano + s.value.win_balance_nano);
  EXPECT_GT(b.bought_played, 5);
  EXPECT_GT(b.free_spins, 50);
  EXPECT_GT(b.tiny_bets, 50);
  EXPECT_GT(b.refused, 50);
}

INSTANTIATE_TEST_SUITE_P(BothStores, MoneyTest, ::testing::Values("memory", "redis"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
}  // namespace korvu::game
