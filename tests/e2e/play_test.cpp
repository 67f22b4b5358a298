// Playing the game over HTTP: spins, free games, purchases, refusals and the books.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "korvu_pb/slot.pb.h"
#include "server_fixture.h"

namespace korvu::e2e {
namespace {

using nlohmann::json;

bool HasScatter(const json& col) { return col[0] == 12 || col[1] == 12 || col[2] == 12; }

// A free game awards at most 27 free spins; one that runs longer is a fault.
constexpr int kMaxFreeSpins = 27;

// Plays the free game that `from` (the server's last spin reply) left running, at `bet`,
// to its end, and checks every free spin by what the server replied: it is played, counts
// the free spins left down by one, awards no free spins, and costs nothing (the credit it
// reports grows by the spin's own win). Fails when a free spin is refused or the free game
// outlasts kMaxFreeSpins.
::testing::AssertionResult PlayFreeGameOut(Game& g, double bet, const slot::SpinRet& from) {
  double credit = from.balance();
  int64_t left = from.free();
  for (int spun = 0; left > 0; ++spun) {
    if (spun == kMaxFreeSpins) {
      return ::testing::AssertionFailure() << "the free game still runs after " << kMaxFreeSpins << " free spins";
    }
    const Game::Spun s = g.Spin(bet);
    if (!s.ret.err().empty()) return ::testing::AssertionFailure() << "free spin refused: " << s.ret.err();
    if (s.ret.free() != left - 1) {
      return ::testing::AssertionFailure() << "free spins left " << s.ret.free() << " after " << left;
    }
    if (std::fabs(s.ret.balance() - (credit + s.win)) > 1e-6) {
      return ::testing::AssertionFailure() << "a free spin took " << credit + s.win - s.ret.balance() << " of credit";
    }
    if (s.images["si"][0]["wonFreeSpins"].get<bool>()) {
      return ::testing::AssertionFailure() << "a free spin won free spins";
    }
    credit = s.ret.balance();
    left = s.ret.free();
  }
  return ::testing::AssertionSuccess();
}

TEST(Play, PaidSpinOfANewPlayer) {
  ServerProcess server;
  server.StartDefault();
  Game g(server.client(), SignIn(server.client()));
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  Game::Spun s = g.Spin(2);
  ASSERT_EQ(s.ret.err(), "");
  EXPECT_DOUBLE_EQ(s.ret.balance(), 100000 - 2 + s.win);
  EXPECT_EQ(s.ret.free(), s.images["si"][0]["freeSpins"].get<int64_t>());
  EXPECT_EQ(s.ret.bet(), 2.0f);
  EXPECT_DOUBLE_EQ(s.ret.mul(), s.win / 2);
  const std::string& id = s.ret.orderid();
  ASSERT_EQ(id.rfind(g.player().uid, 0), 0u);
  const int64_t ms = std::stoll(id.substr(g.player().uid.size()), nullptr, 32);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, before + 5000);
  EXPECT_EQ(s.images["si"].size(), 1u);
  EXPECT_EQ(s.images["si"][0]["cards"].size(), 5u);
  EXPECT_EQ(g.problems(), "");
}

TEST(Play, AFreeGameWonInPlayRunsToItsEnd) {
  ServerProcess server;
  server.StartDefault();
  Game g(server.client(), SignIn(server.client()));
  Game::Spun award = g.SpinUntilAward(2);
  const int64_t n = award.ret.free();
  ASSERT_GT(n, 0);
  const auto first = award.images["si"][0];
  EXPECT_TRUE(first["wonFreeSpins"].get<bool>());
  EXPECT_EQ(first["gainedFreeSpins"].get<int64_t>(), n);

  // While the free game runs, the free-round info shows the awarding spin again.
  slot::GetFreeInfoRet during = g.FreeInfo();
  EXPECT_EQ(during.status(), 1);
  EXPECT_EQ(json::parse(during.spinlist())["si"][0], first);
  EXPECT_EQ(during.bet(), 2);
  EXPECT_EQ(g.Info().freespcount(), n);

  int64_t total = award.win_nano;
  double credit = award.ret.balance();
  for (int64_t left = n - 1; left >= 0; --left) {
    Game::Spun s = g.Spin(7);  // the request's bet does not matter during a free game
    ASSERT_EQ(s.ret.err(), "");
    EXPECT_EQ(s.ret.bet(), 2.0f);
    EXPECT_EQ(s.ret.free(), left);
    EXPECT_NEAR(s.ret.balance(), credit + s.win, 1e-6) << "a free spin costs nothing";
    credit = s.ret.balance();
    const auto img = s.images["si"][0];
    EXPECT_EQ(img["freeSpins"].get<int64_t>(), left);
    EXPECT_NEAR(img["tumbleWinGold"].get<double>(), s.win, 1e-9);
    total += s.win_nano;
    EXPECT_NEAR(img["totalWinGold"].get<double>(), ModelCredits(total), 1e-9);
    EXPECT_FALSE(img["wonFreeSpins"].get<bool>()) << "no free spins are won during free spins";
  }
  const json round = json::parse(g.Info().customdata());
  EXPECT_EQ(round["Tw"], 0);
  EXPECT_NEAR(round["totalWin"].get<double>(), ModelCredits(total), 1e-9);
  EXPECT_EQ(round["scatterNum"], 1);
  EXPECT_FALSE(round.contains("stickyWilds")) << "the sticky wilds end with the free game";
  slot::GetFreeInfoRet after = g.FreeInfo();
  EXPECT_EQ(after.status(), 1);
  EXPECT_EQ(after.spinlist(), "{\"si\":[]}");
  EXPECT_EQ(after.balance(), ModelCredits(g.account().balance_nano)) << "the main pool alone";

  Game::Spun paid = g.Spin(3);
  ASSERT_EQ(paid.ret.err(), "");
  EXPECT_NEAR(paid.ret.balance(), credit - 3 + paid.win, 1e-6) << "the next spin is paid again";
  EXPECT_TRUE(g.Check());
  EXPECT_EQ(g.problems(), "");
}

TEST(Play, BoughtFeatureIsPaidByTheSpinAtItsBetAndPlayedWhole) {
  ServerProcess server;
  server.StartDefault();
  Game g(server.client(), SignIn(server.client()));
  slot::BuyFreeRet b = g.Buy(2, 1);
  EXPECT_EQ(b.bet(), 2);
  EXPECT_EQ(b.count(), 1);
  EXPECT_EQ(b.buybonus(), 100);
  EXPECT_EQ(g.Info().balance(), 100000) << "buying takes no credit yet";

  Game::Spun t = g.Spin(2);
  ASSERT_EQ(t.ret.err(), "");
  EXPECT_DOUBLE_EQ(t.ret.balance(), 100000 - 200) << "the spin at the purchase's bet pays for it";
  EXPECT_EQ(g.PendingOnServer(), 0);
  const auto img = t.images["si"][0];
  for (int reel : {0, 2, 4}) EXPECT_TRUE(HasScatter(img["cards"][reel])) << img;
  EXPECT_TRUE(img["winCombo"].empty());
  EXPECT_GT(t.ret.free(), 0);
  EXPECT_TRUE(PlayFreeGameOut(g, 2, t.ret));
  EXPECT_TRUE(g.Check());
  EXPECT_EQ(g.problems(), "");
}

TEST(Play, PurchaseAtAnotherBetWaitsAndTwoPurchasesArePlayedInTurn) {
  ServerProcess server;
  server.StartDefault();
  Game g(server.client(), SignIn(server.client()));
  g.Buy(2, 1);
  Game::Spun other = g.Spin(1);
  ASSERT_EQ(other.ret.err(), "");
  EXPECT_NEAR(other.ret.balance(), 100000 - 1 + other.win, 1e-6) << "an ordinary paid spin";
  EXPECT_EQ(g.PendingOnServer(), 1);
  EXPECT_TRUE(Eventually([&] { return server.Stdout().find("buy bet err KORVU 1.000000 2.000000") != std::string::npos; }));
  ASSERT_TRUE(PlayFreeGameOut(g, 1, other.ret));  // should that spin have won a free game

  // A second purchase at bet 2: two pending. The first free game runs out whole before the
  // second is paid for.
  EXPECT_EQ(g.Buy(2, 1).count(), 2);
  const double before_first = g.Info().balance();
  Game::Spun first = g.Spin(2);
  ASSERT_EQ(first.ret.err(), "");
  EXPECT_NEAR(first.ret.balance(), before_first - 200 + first.win, 1e-6) << "the first purchase is paid";
  EXPECT_GT(first.ret.free(), 0);
  EXPECT_EQ(g.PendingOnServer(), 1);
  // Free spins stay free while a purchase is pending.
  ASSERT_TRUE(PlayFreeGameOut(g, 2, first.ret));
  const double before_second = g.Info().balance();
  Game::Spun second = g.Spin(2);
  ASSERT_EQ(second.ret.err(), "");
  EXPECT_NEAR(second.ret.balance(), before_second - 200 + second.win, 1e-6) << "the second purchase is paid";
  EXPECT_GT(second.ret.free(), 0);
  EXPECT_EQ(g.PendingOnServer(), 0);
  EXPECT_TRUE(g.Check());
  EXPECT_EQ(g.problems(), "");
}

TEST(Play, RefusedPurchases) {
  ServerProcess server;
  server.StartDefault();
  Game g(server.client(), SignIn(server.client()));
  slot::BuyFreeRet bonus = g.Buy(2, 1, 50);
  EXPECT_EQ(bonus.buybonus(), 100);
  EXPECT_EQ(bonus.bet(), 0);
  EXPECT_EQ(bonus.count(), 0);
  EXPECT_TRUE(Eventually([&] { return server.Stdout().find("BuyBonus error \n") != std::string::npos; }));

  slot::BuyFreeRet dear = g.Buy(1000.5, 1);
  EXPECT_EQ(dear.bet(), 2) << "the session's unchanged bet";
  EXPECT_EQ(dear.count(), 0);
  EXPECT_EQ(g.Buy(1000, 1).count(), 1) << "a price equal to the credit is accepted";

  // During a free game a purchase is refused and the free game goes on at its own bet.
  Game fresh(server.client(), SignIn(server.client()));
  ASSERT_GT(fresh.SpinUntilAward(0.5).ret.free(), 0) << fresh.problems();
  slot::BuyFreeRet during = fresh.Buy(5, 1);
  EXPECT_EQ(during.bet(), 0.5);
  EXPECT_EQ(during.count(), 0);
  const double before = fresh.Info().balance();
  Game::Spun s = fresh.Spin(5);
  ASSERT_EQ(s.ret.err(), "");
  EXPECT_NEAR(s.ret.balance(), before + s.win, 1e-6) << "a free spin costs nothing";
  EXPECT_EQ(s.ret.bet(), 0.5f);
  EXPECT_TRUE(fresh.Check());
  EXPECT_EQ(g.problems() + fresh.problems(), "");
}

TEST(Play, RefusedSpinsCarryTheirCodeAndChangeNothing) {
  ServerProcess server;
  server.StartDefault();
  HttpClient& c = server.client();
  Player p = SignIn(c);
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    double bet;
    std::string want_err, want_log;
  } cases[] = {
      {"no uid", {{"gt", "KORVU"}}, 2, "server.bhf", "\tWARN\t.*\tSpin uid error \n"},
      {"wrong token", {{"uid", p.uid}, {"gt", "KORVU"}, {"token", "x"}}, 2, "server.dlgq",
       "\tWARN\t.*\ttoken error" + p.uid + "KORVU\n"},
      {"too dear", p.Headers(), 100001, "server.bz", ""},
      {"negative bet", p.Headers(), -1, "server.bet", "\tWARN\t.*\tspin bet error KORVU -1.000000\n"},
      {"nan bet", p.Headers(), std::nan(""), "server.bet", "spin bet error KORVU NaN"},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    slot::SpinReq req;
    req.set_bet(c2.bet);
    HttpReply r = c.Post("/korvu/slot/spin", Bytes(req), c2.headers);
    EXPECT_EQ(r.status, 200);
    auto ret = Parse<slot::SpinRet>(r.body);
    EXPECT_EQ(ret.err(), c2.want_err);
    EXPECT_EQ(ret.ByteSizeLong(), 2 + c2.want_err.size()) << "only err";
    if (!c2.want_log.empty()) {
      EXPECT_TRUE(Eventually([&] { return std::regex_search(server.Stdout(), std::regex(c2.want_log)); }));
    }
  }
  EXPECT_TRUE(Eventually([&] { return server.Stdout().find("Spin uid error \n") != std::string::npos; }));
  auto info = Parse<slot::GetInfoRet>(c.Post("/korvu/slot/getInfo", "", p.Headers()).body);
  EXPECT_EQ(info.balance(), 100000);

  HttpReply bad = c.Post("/korvu/slot/spin", "\xff\xff", p.Headers());
  EXPECT_EQ(Parse<slot::SpinRet>(bad.body).err(), "unmarshal body error");
}

// Many players, each played by one client, with a seeded mix of bets, purchases and free
// games: every player's credit ends at 100000 minus every cost plus every win.
TEST(Play, MoneyIsConservedOverManyPlayers) {
  ServerProcess server;
  server.StartDefault();
  constexpr int kThreads = 4, kPlayersPerThread = 5, kRequests = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { ClientThread([&] {
      HttpClient c(server.port());
      std::mt19937 rng(1234 + t);
      const double bets[] = {0.1, 0.5, 1, 2, 5};
      for (int p = 0; p < kPlayersPerThread; ++p) {
        Game g(c, SignIn(c));
        for (int i = 0; i < kRequests; ++i) {
          const double bet = bets[rng() % 5];
          if (rng() % 25 == 0) {
            g.Buy(bet, 1 + rng() % 2);
          } else {
            g.Spin(g.account().pending > 0 && rng() % 2 ? g.account().buy_bet : bet);
          }
        }
        EXPECT_TRUE(g.Check());
        EXPECT_EQ(g.problems(), "");
      }
    }); });
  }
  for (auto& th : threads) th.join();
}

// A spin as its reply told it.
struct SpinSeen {
  std::string order_id;
  double balance = 0, line_wins = 0, total_wins = 0;  // the images' winGold and totalWinGold
  int64_t free = 0;                                   // free spins left after it
};

SpinSeen SpinAtOne(HttpClient& c, const Player& p) {
  slot::SpinReq req;
  req.set_bet(1);
  const auto r = Parse<slot::SpinRet>(c.Post("/korvu/slot/spin", Bytes(req), p.Headers()).body);
  EXPECT_EQ(r.err(), "");
  SpinSeen s{r.orderid(), r.balance(), 0, 0, r.free()};
  if (!r.err().empty()) return s;
  const json doc = json::parse(r.spinlist());
  for (const auto& img : doc["si"]) {
    s.line_wins += img["winGold"].get<double>();
    s.total_wins += img["totalWinGold"].get<double>();
  }
  return s;
}

slot::BuyFreeRet BuyAtOne(HttpClient& c, const Player& p, int64_t count) {
  slot::BuyFreeReq req;
  req.set_bet(1);
  req.set_count(count);
  req.set_buybonus(100);
  return Parse<slot::BuyFreeRet>(c.Post("/korvu/slot/buyFree", Bytes(req), p.Headers()).body);
}

slot::GetInfoRet InfoOf(HttpClient& c, const Player& p) {
  return Parse<slot::GetInfoRet>(c.Post("/korvu/slot/getInfo", Bytes(slot::GetInfoReq()), p.Headers()).body);
}

// The milliseconds of an order id (the uid, then base-32 digits), which grow with every
// spin of a player; -1 when it is not of that form.
int64_t OrderMs(const std::string& id, const std::string& uid) {
  if (id.size() <= uid.size() || id.compare(0, uid.size(), uid) != 0) return -1;
  int64_t ms = 0;
  for (size_t i = uid.size(); i < id.size(); ++i) {
    const char d = id[i];
    const int v = d >= '0' && d <= '9' ? d - '0' : d >= 'a' && d <= 'v' ? d - 'a' + 10 : -1;
    if (v < 0) return -1;
    ms = ms * 32 + v;
  }
  return ms;
}

// Walks the spins in the order they were played (the order ids' order), each starting from
// the credit the one before it ended with: a spin while free spins are left is free and
// counts them down by one (it wins its line pay); any other costs 1, or 100 when it pays
// for a bought feature, which starts a free game (it wins its total). Counts the bought
// features in `bought` and leaves the last credit in `credit`; returns what did not fit.
std::string ChainInOrder(std::vector<SpinSeen> spins, const std::string& uid, int64_t& bought, double& credit) {
  std::ostringstream why;
  why.precision(12);
  std::sort(spins.begin(), spins.end(),
            [&](const SpinSeen& a, const SpinSeen& b) { return OrderMs(a.order_id, uid) < OrderMs(b.order_id, uid); });
  credit = 100000;
  int64_t fg = 0, last_ms = -1;
  for (const SpinSeen& s : spins) {
    const int64_t ms = OrderMs(s.order_id, uid);
    if (ms <= last_ms) why << "order id " << s.order_id << " not after the one before\n";
    last_ms = ms;
    const double win = fg > 0 ? s.line_wins : s.total_wins;
    const double cost = credit + win - s.balance;  // the credit before it is the last one's after
    if (fg > 0 && (std::fabs(cost) > 1e-6 || s.free != fg - 1)) {
      why << s.order_id << ": a free spin cost " << cost << " and left " << s.free << " of " << fg << "\n";
    } else if (fg == 0 && std::fabs(cost - 1) > 1e-6 && std::fabs(cost - 100) > 1e-6) {
      why << s.order_id << ": a spin after credit " << credit << " cost " << cost << "\n";
    } else if (fg == 0 && std::fabs(cost - 100) <= 1e-6) {
      ++bought;
      if (s.free <= 0) why << s.order_id << ": a bought feature started no free game\n";
    }
    credit = s.balance;
    fg = s.free;
  }
  if (fg != 0) why << "a free game still runs at the end\n";
  return why.str();
}

// Eight clients send one player's spins and purchases at once. The server plays them one
// after another, so whatever the interleaving every spin starts from the credit the spin
// played before it ended with. All at bet 1. What is still pending or running afterwards is
// played out, so that every purchase accepted is a bought feature played in the chain.
TEST(Play, OnePlayersConcurrentRequestsKeepTheBooks) {
  ServerProcess server;
  server.StartDefault();
  const Player p = SignIn(server.client());
  std::mutex mu;
  std::vector<SpinSeen> spins;
  // One purchase before the crowd (nothing runs yet, so it is accepted): a feature is bought.
  std::vector<slot::BuyFreeRet> purchases = {BuyAtOne(server.client(), p, 1)};
  ASSERT_EQ(purchases[0].count(), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] { ClientThread([&] {
      HttpClient c(server.port());
      for (int i = 0; i < 150; ++i) {
        if (i % 30 == t) {
          const slot::BuyFreeRet r = BuyAtOne(c, p, 1);
          std::lock_guard<std::mutex> lock(mu);
          purchases.push_back(r);
          continue;
        }
        const SpinSeen s = SpinAtOne(c, p);
        std::lock_guard<std::mutex> lock(mu);
        spins.push_back(s);
      }
    }); });
  }
  for (auto& th : threads) th.join();
  // Played out one at a time (a purchase of none is refused and shows what is pending).
  HttpClient& c = server.client();
  for (int i = 0; i < 5000 && (BuyAtOne(c, p, 0).count() > 0 || InfoOf(c, p).freespcount() > 0); ++i) {
    spins.push_back(SpinAtOne(c, p));
  }

  int64_t bought = 0;
  double credit = 0;
  EXPECT_EQ(ChainInOrder(spins, p.uid, bought, credit), "") << "torn books";
  const slot::GetInfoRet info = InfoOf(c, p);
  EXPECT_NEAR(info.balance(), credit, 1e-6) << "the credit is the last spin's";
  EXPECT_EQ(info.freespcount(), 0);
  EXPECT_EQ(BuyAtOne(c, p, 0).count(), 0) << "nothing left pending";
  // Every purchase was answered for this player at bet 1: accepted, showing the count it
  // made, or refused while a free game ran, showing what was pending. Nothing is pending
  // now, so each accepted one was paid for by a bought feature of the chain.
  int64_t showing_some = 0;
  for (const slot::BuyFreeRet& r : purchases) {
    EXPECT_EQ(r.buybonus(), 100);
    EXPECT_EQ(r.bet(), 1);
    if (r.count() > 0) ++showing_some;
  }
  EXPECT_GE(bought, 1);
  EXPECT_LE(bought, showing_some) << "bought features nobody bought";
}

}  // namespace
}  // namespace korvu::e2e
