// Regulated markets over raw requests, as a client that ignores the page would send them:
// each shipped market's rules hold against it, on one instance and on two sharing Redis; a
// market of the test's own with short intervals shows pace and reality checks running out
// without the test sleeping through real round times; the session figures are exact.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "audit_tool.h"
#include "korvu_pb/slot.pb.h"
#include "server_fixture.h"
#include "support/redis_server.h"

namespace korvu::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string ShippedRules(const std::string& market) {
  std::ifstream in(std::string(KORVU_SOURCE_DIR) + "/conf/markets/" + market + ".yml");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string StoreSection(const testing::RedisServer* redis) {
  if (redis == nullptr) return "";
  return "  Store:\n"
         "    Kind: redis\n"
         "    Addrs:\n"
         "      - " + redis->addr() + "\n"
         "    Timeout: 5000\n";
}

// Starts `server` for `market`: the shipped rule files are installed beside the
// configuration, and `own_rules` (when given) as markets/<market>.yml in their place.
void StartMarket(ServerProcess& server, const std::string& market, const std::string& own_rules = "",
                 const testing::RedisServer* redis = nullptr) {
  for (const char* shipped : {"uk", "ontario", "germany"}) {
    server.WriteFile(std::string("conf/markets/") + shipped + ".yml", ShippedRules(shipped));
  }
  if (!own_rules.empty()) server.WriteFile("conf/markets/" + market + ".yml", own_rules);
  server.Start(server.DefaultConfig() + "  Market: " + market + "\n" + StoreSection(redis));
  ASSERT_TRUE(server.WaitReady());
}

slot::SpinRet Spin(HttpClient& c, const Player& p, double bet, bool ack = false) {
  slot::SpinReq req;
  req.set_bet(bet);
  req.set_ack_reality_check(ack);
  return Parse<slot::SpinRet>(c.Post("/korvu/slot/spin", Bytes(req), p.Headers()).body);
}

slot::BuyFreeRet Buy(HttpClient& c, const Player& p, double bet) {
  slot::BuyFreeReq req;
  req.set_bet(bet);
  req.set_count(1);
  req.set_buybonus(100);
  return Parse<slot::BuyFreeRet>(c.Post("/korvu/slot/buyFree", Bytes(req), p.Headers()).body);
}

slot::GetInfoRet Info(HttpClient& c, const Player& p) {
  return Parse<slot::GetInfoRet>(c.Post("/korvu/slot/getInfo", Bytes(slot::GetInfoReq()), p.Headers()).body);
}

int64_t Billionths(double amount) { return std::llround(amount * 1e9); }

// The largest bet the game info's bet table offers in its currency (size times multiplier).
double LargestOfferedBet(const slot::GetInfoRet& info) {
  const auto table = nlohmann::json::parse(info.betinfo());
  double largest = 0;
  for (const auto& size : table["Betdx"][info.currency()]["size"]) {
    for (const auto& mul : table["Betmul"]) largest = std::max(largest, size.get<double>() * mul.get<double>());
  }
  return largest;
}

TEST(MarketE2E, StartUpRefusesAnUnknownMarketOrABadRule) {
  const struct {
    const char* name;
    const char* market;
    const char* rules;    // written as markets/<market>.yml when not empty
    const char* message;  // in standard error
  } cases[] = {
      {"unknown market", "atlantis", "", "market atlantis: unknown market"},
      {"unknown rule", "mine", "MinRoundMs: 100\nAutoplay: false\n", "market mine: unknown rule Autoplay"},
      {"bad value", "mine", "MinRoundMs: soon\n", "market mine: rule MinRoundMs is 'soon'"},
      {"out of bounds", "mine", "IdleTimeoutS: 5\n", "market mine: rule IdleTimeoutS is 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    if (*c.rules != '\0') server.WriteFile(std::string("conf/markets/") + c.market + ".yml", c.rules);
    server.Start(server.DefaultConfig() + "  Market: " + c.market + "\n");
    const int status = server.WaitExit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(server.Stderr().find(c.message), std::string::npos) << server.Stderr();
  }
}

// One shipped market's rules against a client that sends whatever it likes.
struct Shipped {
  const char* market;
  int64_t min_round_ms;
  double max_stake;  // 0: none
  bool feature_buy, figures, show_rtp, quiet_small_wins;
};
const Shipped kShipped[] = {
    {"uk", 2500, 0, true, true, false, true},
    {"germany", 5000, 1, false, false, true, false},
    {"ontario", 0, 0, true, false, false, false},
};

TEST(MarketE2E, ShippedMarketsHoldAgainstRawRequests) {
  for (const Shipped& m : kShipped) {
    SCOPED_TRACE(m.market);
    ServerProcess server;
    StartMarket(server, m.market);
    HttpClient c(server.port());
    const Player p = SignIn(c);

    // Game info tells the page the rules.
    const slot::GetInfoRet info = Info(c, p);
    EXPECT_EQ(info.market(), m.market);
    EXPECT_EQ(info.minroundms(), m.min_round_ms);
    EXPECT_EQ(info.maxstake(), m.max_stake);
    EXPECT_EQ(info.nofeaturebuy(), !m.feature_buy);
    EXPECT_EQ(info.sessionfigures(), m.figures);
    EXPECT_EQ(info.showrtp(), m.show_rtp);
    EXPECT_EQ(info.rtp(), m.show_rtp ? 98 : 0);
    EXPECT_EQ(info.quietsmallwins(), m.quiet_small_wins);
    if (m.max_stake > 0) {
      EXPECT_LE(info.bet(), m.max_stake);  // a new player's bet is one the market allows
      EXPECT_LE(LargestOfferedBet(info), m.max_stake);
      EXPECT_GT(LargestOfferedBet(info), 0);
    }

    // A stake above the maximum is refused as a bad bet, charging nothing.
    if (m.max_stake > 0) {
      EXPECT_EQ(Spin(c, p, m.max_stake + 0.01).err(), "server.bet");
      EXPECT_EQ(Info(c, p).balance(), 100000);
    }
    // A round sooner than the minimum after the previous round's start is refused, charging
    // nothing; without a minimum it is played.
    const double bet = m.max_stake > 0 ? m.max_stake : 2;
    ASSERT_EQ(Spin(c, p, bet).err(), "");
    const slot::GetInfoRet after = Info(c, p);
    if (after.freespcount() == 0) {  // (a free game's spins are never paced)
      const slot::SpinRet second = Spin(c, p, bet);
      if (m.min_round_ms > 0) {
        EXPECT_EQ(second.err(), "server.pace");
        EXPECT_EQ(Info(c, p).balance(), after.balance());
      } else {
        EXPECT_EQ(second.err(), "");
      }
    }
    for (int i = 0; i < 500 && Info(c, p).freespcount() > 0; ++i) ASSERT_EQ(Spin(c, p, bet).err(), "");

    // A purchase where buying is off, or whose price is above the maximum stake: the refused
    // form, nothing pending.
    const slot::BuyFreeRet bought = Buy(c, p, 0.01);
    EXPECT_EQ(bought.count(), m.feature_buy ? 1 : 0);
    EXPECT_EQ(bought.buybonus(), 100);
    if (m.max_stake > 0) {
      EXPECT_EQ(Buy(c, p, m.max_stake / 100 + 0.01).count(), 0);
    }
  }
}

TEST(MarketE2E, PaceHoldsAcrossTwoInstancesSharingRedis) {
  testing::RedisServer redis;
  for (const Shipped& m : kShipped) {
    if (m.min_round_ms == 0) continue;
    SCOPED_TRACE(m.market);
    ServerProcess a, b;
    StartMarket(a, m.market, "", &redis);
    StartMarket(b, m.market, "", &redis);
    HttpClient ca(a.port()), cb(b.port());
    const Player p = SignIn(ca);
    const double bet = m.max_stake > 0 ? m.max_stake : 1;
    ASSERT_EQ(Spin(ca, p, bet).err(), "");
    const slot::GetInfoRet after = Info(cb, p);
    if (after.freespcount() > 0) continue;  // a free game won: its spins are never paced
    EXPECT_EQ(Spin(cb, p, bet).err(), "server.pace");
    EXPECT_EQ(Info(ca, p).balance(), after.balance());
    EXPECT_EQ(Info(cb, p).minroundms(), m.min_round_ms);
  }
}

// A market of the test's own: rounds 600 ms apart, a reality check 1500 ms into the session.
constexpr char kQuickRules[] = "MinRoundMs: 600\nRealityCheckMs: 1500\nSessionFigures: true\n";

void QuickPaceAndRealityCheck(const testing::RedisServer* redis) {
  ServerProcess server;
  StartMarket(server, "quick", kQuickRules, redis);
  HttpClient c(server.port());
  const auto signed_in = Clock::now();
  const Player p = SignIn(c);

  // 1. Pace: refused until 600 ms after the previous round's start, then played.
  const auto first_sent = Clock::now();
  ASSERT_EQ(Spin(c, p, 1).err(), "");
  while (Info(c, p).freespcount() > 0) ASSERT_EQ(Spin(c, p, 1).err(), "");  // its own free game, unpaced
  const double credit = Info(c, p).balance();
  slot::SpinRet r = Spin(c, p, 1);
  EXPECT_EQ(r.err(), "server.pace");
  EXPECT_EQ(Info(c, p).balance(), credit);
  while (r.err() == "server.pace" && Clock::now() - first_sent < std::chrono::seconds(20)) r = Spin(c, p, 1);
  const auto played = Clock::now();
  ASSERT_EQ(r.err(), "");
  // The server counts whole milliseconds of its wall clock: at most 1 ms short of 600 here.
  EXPECT_GE(played - first_sent, milliseconds(599));

  // 2. Reality check: once due, every paid round is refused, charging nothing, with the
  // session's figures, until a spin acknowledges it.
  while (Info(c, p).freespcount() > 0) ASSERT_EQ(Spin(c, p, 1).err(), "");
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  do {
    r = Spin(c, p, 1);
    while (r.err() == "" && Info(c, p).freespcount() > 0) ASSERT_EQ(Spin(c, p, 1).err(), "");
  } while (r.err() != "server.reality" && Clock::now() < deadline);
  ASSERT_EQ(r.err(), "server.reality");
  EXPECT_GE(r.sessionms(), 1500);
  EXPECT_LE(r.sessionms(), std::chrono::duration_cast<milliseconds>(Clock::now() - signed_in).count() + 1);
  const slot::GetInfoRet due = Info(c, p);
  EXPECT_EQ(r.sessionnet(), Billionths(due.balance()) - Billionths(100000));
  EXPECT_EQ(due.realityduems(), 0);
  EXPECT_EQ(Spin(c, p, 1).err(), "server.reality");  // still, whatever the pace
  EXPECT_EQ(Info(c, p).balance(), due.balance());
  // The acknowledging spin is played (once the pace allows); the next check is an interval
  // after it.
  do {
    r = Spin(c, p, 1, true);
  } while (r.err() == "server.pace" && Clock::now() < deadline);
  ASSERT_EQ(r.err(), "");
  const slot::GetInfoRet acked = Info(c, p);
  EXPECT_GT(acked.realityduems(), 0);
  EXPECT_LE(acked.realityduems(), 1500);
}

TEST(MarketE2E, PaceAndRealityCheckRunOutInTheMemoryStore) { QuickPaceAndRealityCheck(nullptr); }

TEST(MarketE2E, PaceAndRealityCheckRunOutInRedis) {
  testing::RedisServer redis;
  QuickPaceAndRealityCheck(&redis);
}

// The session figures over paid spins, a bought feature and its free game, and any free game
// won in play: after every spin, the net position is exactly the credit's change since
// sign-in (won less staked) in billionths, and the session time runs with the clock.
TEST(MarketE2E, SessionFiguresAreExact) {
  ServerProcess server;
  StartMarket(server, "figures", "SessionFigures: true\n");
  HttpClient c(server.port());
  const auto signed_in = Clock::now();
  const Player p = SignIn(c);
  int64_t last_ms = 0;
  int free_spins = 0, bought = 0;
  auto check = [&](const slot::SpinRet& r) {
    ASSERT_EQ(r.err(), "");
    EXPECT_EQ(r.sessionnet(), Billionths(r.balance()) - Billionths(100000));
    EXPECT_GE(r.sessionms(), last_ms);
    // (whole milliseconds of the server's clock: up to 1 ms more than this clock measured)
    EXPECT_LE(r.sessionms(), std::chrono::duration_cast<milliseconds>(Clock::now() - signed_in).count() + 1);
    last_ms = r.sessionms();
  };
  for (int i = 0; i < 40; ++i) {
    const slot::SpinRet r = Spin(c, p, i % 2 ? 0.3 : 1.7);
    check(r);
    for (slot::SpinRet f = r; f.free() > 0; ++free_spins) {
      f = Spin(c, p, 1);
      check(f);
    }
  }
  ASSERT_EQ(Buy(c, p, 0.7).count(), 1);
  slot::SpinRet r = Spin(c, p, 0.7);
  check(r);
  ++bought;
  while (r.free() > 0) {
    r = Spin(c, p, 0.7);
    check(r);
    ++free_spins;
  }
  const slot::GetInfoRet info = Info(c, p);
  EXPECT_TRUE(info.sessionfigures());
  EXPECT_EQ(info.sessionnet(), Billionths(info.balance()) - Billionths(100000));
  EXPECT_GE(info.sessionms(), last_ms);
  EXPECT_GT(free_spins, 0);
  EXPECT_EQ(bought, 1);
}

// The history route and the audit record carry the market each step was played under; the
// journal still verifies.
TEST(MarketE2E, HistoryAndAuditRecordNameTheMarket) {
  ServerProcess server;
  const std::string journal = server.root() + "/journal/audit.jsonl";
  server.WriteFile("conf/markets/hist.yml", "SessionFigures: true\n");
  server.Start(server.DefaultConfig() + "  Market: hist\n  Audit:\n    File: " + journal + "\n");
  ASSERT_TRUE(server.WaitReady());
  HttpClient c(server.port());
  const Player p = SignIn(c);
  ASSERT_EQ(Buy(c, p, 0.5).count(), 1);
  int steps = 0;
  for (slot::SpinRet r = Spin(c, p, 0.5); ++steps < 200; r = Spin(c, p, 0.5)) {
    ASSERT_EQ(r.err(), "");
    if (steps >= 5 && r.free() == 0) break;
  }
  const slot::HistoryRet history =
      Parse<slot::HistoryRet>(c.Post("/korvu/slot/history", Bytes(slot::HistoryReq()), p.Headers()).body);
  int shown = 0;
  for (const slot::GameRecord& g : history.games()) {
    for (const slot::StepRecord& s : g.steps()) {
      EXPECT_EQ(s.market(), "hist");
      ++shown;
    }
  }
  EXPECT_GT(shown, 1);
  ASSERT_EQ(server.Stop(), 0);  // the stop writes out everything taken
  const std::vector<std::string> lines = Lines(Slurp(journal));
  EXPECT_EQ(lines.size(), static_cast<size_t>(steps));
  for (const std::string& line : lines) EXPECT_NE(line.find(",\"market\":\"hist\","), std::string::npos) << line;
  const ToolRun ok = Verify(server, journal);
  EXPECT_EQ(ok.status, 0) << ok.err;
}

}  // namespace
}  // namespace korvu::e2e
