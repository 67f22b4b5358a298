// Money at the edge of the exact range: a player whose credit is near the largest the game
// keeps, betting odd amounts. Every reply shows the double nearest to the exact credit, the
// stored credit is exact to the billionth, what would pass the largest credit or bet is
// refused with nothing charged, and the journal of it all verifies.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audit/record.h"
#include "audit/verify.h"
#include "game/api.h"
#include "game/step_sink.h"
#include "player/redis_store.h"
#include "support/fake_headers.h"
#include "support/redis_server.h"
#include "support/shipped_engine.h"

namespace korvu::game {
namespace {

using testing::FakeHeaders;
__extension__ typedef __int128 I128;

constexpr int64_t kCredit = 1000000000;              // billionths
constexpr int64_t kLargestCredit = 1000000000 * kCredit;  // the README's limit
constexpr int64_t kLargestBet = 1000000 * kCredit;

// The double nearest to an exact amount, as the test reads it: from its decimal text.
double Shown(int64_t nanos) {
  const auto mag = static_cast<unsigned long long>(nanos < 0 ? -nanos : nanos);
  const std::string text = (nanos < 0 ? "-" : "") + std::to_string(mag / kCredit) + "." +
                           std::string(9 - std::to_string(mag % kCredit).size(), '0') + std::to_string(mag % kCredit);
  return std::strtod(text.c_str(), nullptr);
}

// The shipped pay table, read here from its file: line pays by symbol and count, the base bet.
struct PayTable {
  int64_t base_bet = 0;
  std::map<int64_t, std::map<int64_t, int64_t>> odds;
  PayTable() {
    std::ifstream in(std::string(KORVU_SOURCE_DIR) + "/config/korvu/oddConf.json");
    const nlohmann::json j = nlohmann::json::parse(in);
    base_bet = j["baseBet"].get<int64_t>();
    for (const auto& [symbol, row] : j["odds"].items()) {
      for (const auto& [count, pay] : row.items()) odds[std::stoll(symbol)][std::stoll(count)] = pay.get<int64_t>();
    }
  }
  // An image's line pay at `bet`: pay-table value (reel 1's symbol on the line, the count)
  // times multiplier, summed, times the bet, over the base bet, down to the billionth.
  int64_t Win(const nlohmann::json& image, int64_t bet) const {
    I128 units = 0;
    for (const auto& line : image["winCombo"]) {
      const int64_t symbol = image["cards"][0][line["winPos"][0]["y"].get<size_t>()].get<int64_t>();
      units += static_cast<I128>(odds.at(symbol).at(line["count"].get<int64_t>())) * line["mul"].get<int64_t>();
    }
    return static_cast<int64_t>(units * bet / base_bet);
  }
};

// Seals each step as the journal does and keeps the lines.
class KeptLines final : public StepSink {
 public:
  bool Ready() const override { return true; }
  void Seal(const SettledStep& step, std::string& head, std::string& line) override {
    audit::WriteRecord(step, {"test", testing::ShippedEngine().Tables().filesSha256}, head, line);
    head = audit::Sha256Hex(line);
  }
  void Append(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// One player's account as the test computes it: two pools, the free game, the stored bet.
struct Account {
  int64_t balance = 0, real = 0, stored_bet = 2 * kCredit, fg = 0;
};

class LargeCreditTest : public ::testing::TestWithParam<const char*> {
 protected:
  LargeCreditTest() {
    api.SetStepSink(&journal);
    h = SignIn();
  }
  FakeHeaders SignIn() {
    auth2::AuthReq req;
    req.set_gametype("KORVU");
    const auth2::AuthRet ret = api.Auth(FakeHeaders(), req);
    return FakeHeaders(ret.user().uid(), "KORVU", ret.token());
  }
  bool SpinChecked(const FakeHeaders& player, Account& a, double bet_asked, int64_t nanos);

  std::unique_ptr<player::SessionStore> MakeStore() {
    if (std::string(GetParam()) == "memory") return std::make_unique<player::MemoryStore>(slots);
    redis = std::make_unique<testing::RedisServer>();
    player::RedisOptions o;
    o.addr = redis->addr();
    o.timeout = std::chrono::seconds(5);  // a loaded machine must not turn a spin into a refusal
    return std::make_unique<player::RedisStore>(o);
  }

  // The stored session of `player`, with `change` applied and saved.
  player::Session Stored(const FakeHeaders& player, const std::function<void(player::Session&)>& change = nullptr) {
    player::SessionStore::Loaded l = store->Load("KORVU", player.Get("uid"), player.Get("token"));
    EXPECT_EQ(l.result, player::SessionStore::Result::kOk);
    if (change) {
      change(l.value);
      EXPECT_EQ(store->Save(*l.hold, l.value), player::SessionStore::Result::kOk);
    }
    return l.value;
  }

  player::SlotTable slots{nullptr, [](int64_t) { return false; }};
  std::unique_ptr<testing::RedisServer> redis;
  std::unique_ptr<player::SessionStore> store = MakeStore();
  KeptLines journal;
  Api api{*store, testing::ShippedEngine()};
  FakeHeaders h;
  PayTable pays;
};

// Spins once at `bet` (`nanos` its billionths) and checks the reply against `a`, which it
// keeps up to date. Returns whether the spin was refused because its credit would pass the
// largest (nothing charged: game info still shows `a`).
bool LargeCreditTest::SpinChecked(const FakeHeaders& player, Account& a, double bet_asked, int64_t nanos) {
  slot::SpinReq req;
  req.set_bet(bet_asked);
  const slot::SpinRet r = api.Spin(player, req);
  const int64_t bet = a.fg > 0 ? a.stored_bet : nanos;
  const int64_t cost = a.fg > 0 ? 0 : bet;
  int64_t& pool = cost <= a.real ? a.real : a.balance;
  EXPECT_LE(cost, pool) << "the test never runs short of credit";
  if (r.err() == "server.bet") {
    EXPECT_EQ(Shown(a.balance + a.real), api.GetInfo(player, slot::GetInfoReq()).balance()) << "nothing charged";
    return true;
  }
  EXPECT_EQ(r.err(), "") << "bet " << bet_asked;
  int64_t win = 0;
  const nlohmann::json list = nlohmann::json::parse(r.spinlist());
  for (const auto& image : list["si"]) win += pays.Win(image, bet);
  EXPECT_LE(static_cast<I128>(pool) - cost + win, kLargestCredit) << "a step past the largest credit was played";
  pool += win - cost;
  a.fg = r.free();
  a.stored_bet = bet;
  EXPECT_EQ(r.balance(), Shown(a.balance + a.real)) << "after a spin at " << bet_asked;
  EXPECT_EQ(r.bet(), static_cast<float>(Shown(bet)));
  return false;
}

TEST_P(LargeCreditTest, EveryStepIsExactAndTheJournalVerifies) {
  // 20 million credits below the largest: far beyond what a double holds to the billionth.
  Account a;
  a.balance = kLargestCredit - 20000000 * kCredit + 123456789;
  Stored(h, [&](player::Session& s) { s.balance_nano = a.balance; });
  const struct {
    double bet;
    int64_t nanos;
  } bets[] = {{333333.333333333, 333333333333333}, {999999.999999999, 999999999999999},
              {3333.333333333, 3333333333333},     {0.000000001, 1},
              {123456.789012345, 123456789012345}, {1000000, kLargestBet}};
  int played = 0;
  for (int i = 0; i < 400 && !HasFailure(); ++i) {
    const auto& b = bets[static_cast<size_t>(i) % std::size(bets)];
    played += SpinChecked(h, a, b.bet, b.nanos) ? 0 : 1;
  }
  const player::Session s = Stored(h);
  EXPECT_EQ(s.balance_nano, a.balance);
  EXPECT_EQ(s.real_balance_nano, a.real);
  EXPECT_GT(played, 100);

  // Players a billionth below the largest credit, one spin each: a spin that wins more than it
  // costs would pass it and is refused, nothing charged; any other is played.
  int refused = 0;
  for (int i = 0; i < 400 && refused < 3 && !HasFailure(); ++i) {
    const FakeHeaders top = SignIn();
    Account t;
    t.balance = kLargestCredit - 1;
    Stored(top, [&](player::Session& fresh) { fresh.balance_nano = t.balance; });
    if (SpinChecked(top, t, 999999.999999999, 999999999999999)) {
      ++refused;
    } else {
      ++played;
    }
  }
  EXPECT_EQ(refused, 3) << "no step reached the largest credit";

  // The journal of them all verifies, to the billionth, from each player's first record.
  ASSERT_EQ(journal.lines.size(), static_cast<size_t>(played));
  audit::Verifier v(testing::ShippedEngine(), audit::VerifyOptions{true});
  std::string reason;
  for (size_t i = 0; i < journal.lines.size(); ++i) {
    ASSERT_TRUE(v.Check(journal.lines[i], "j:" + std::to_string(i + 1), reason)) << i + 1 << ": " << reason;
  }
}

// A bet above the largest, of a spin or a purchase, is refused as a bad bet: nothing charged,
// nothing stored.
TEST_P(LargeCreditTest, ABetAboveTheLargestIsRefused) {
  Stored(h, [](player::Session& s) { s.balance_nano = 9000000000LL * kCredit / 10; });
  const std::string before = player::EncodeSession(Stored(h));
  for (const double bet : {1000000.000000001, 1000001.0, 1e12, -1e12}) {
    SCOPED_TRACE(bet);
    slot::SpinReq spin;
    spin.set_bet(bet);
    const slot::SpinRet r = api.Spin(h, spin);
    EXPECT_EQ(r.err(), "server.bet");
    EXPECT_EQ(r.balance(), 0) << "a refusal carries only err";
    slot::BuyFreeReq buy;
    buy.set_bet(bet);
    buy.set_count(1);
    buy.set_buybonus(100);
    const slot::BuyFreeRet b = api.BuyFree(h, buy);
    EXPECT_EQ(b.bet(), 2) << "the refused form: the stored bet";
    EXPECT_EQ(b.count(), 0);
  }
  EXPECT_EQ(player::EncodeSession(Stored(h)), before);
  EXPECT_TRUE(journal.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(BothStores, LargeCreditTest, ::testing::Values("memory", "redis"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
}  // namespace korvu::game
