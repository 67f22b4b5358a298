// The player's last games read back over /korvu/slot/history: they show every step exactly as
// the spin replies showed it (paid spins, a free game won in play, a bought feature), with
// either store, across a kill -9 restart with Redis, across two instances sharing Redis, and
// across a restart of Redis itself from its append-only file.
// Order ids stay unique under many pipelined spins of one player.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvu_pb/slot.pb.h"
#include "raw_client.h"
#include "server_fixture.h"
#include "support/redis_server.h"

namespace korvu::e2e {
namespace {

// One step as the spin reply showed it.
struct Shown {
  int32_t spin_type = 0;
  std::string cards;
  double cost = 0;
  double win = 0;  // the credit it added: balance after, less balance before, plus its cost
  double balance = 0;
  int32_t free_left = 0;
};

std::string CardsOf(const slot::SpinRet& r) {
  return nlohmann::json::parse(r.spinlist())["si"].back()["cards"].dump();
}

std::string StoreConfig(const ServerProcess& server, const testing::RedisServer* redis) {
  if (redis == nullptr) return server.DefaultConfig();
  return server.DefaultConfig() +
         "  Store:\n"
         "    Kind: redis\n"
         "    Addrs:\n"
         "      - " +
         redis->addr() +
         "\n"
         "    Timeout: 5000\n";
}

enum class Stores { kMemory, kRedis, kRedisKilled, kRedisTwoInstances };

// The servers of a case and the player's way to them: requests alternate between the
// instances when there are two.
class Servers {
 public:
  explicit Servers(Stores setup) {
    if (setup != Stores::kMemory) redis_ = std::make_unique<testing::RedisServer>();
    const int n = setup == Stores::kRedisTwoInstances ? 2 : 1;
    for (int i = 0; i < n; ++i) {
      servers_.push_back(std::make_unique<ServerProcess>());
      StartOne(i);
    }
  }
  HttpClient& Next() { return *clients_[turn_++ % clients_.size()]; }
  testing::RedisServer& redis() { return *redis_; }
  // Ends the first instance with SIGKILL and starts it again on the same store.
  void KillAndRestart() {
    clients_[0].reset();
    servers_[0]->Kill();
    StartOne(0);
  }

 private:
  void StartOne(int i) {
    ServerProcess& s = *servers_[i];
    s.Start(StoreConfig(s, redis_.get()));
    ASSERT_TRUE(s.WaitReady());
    if (clients_.size() <= static_cast<size_t>(i)) clients_.resize(i + 1);
    clients_[i] = std::make_unique<HttpClient>(s.port());
  }
  std::unique_ptr<testing::RedisServer> redis_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
  std::vector<std::unique_ptr<HttpClient>> clients_;
  size_t turn_ = 0;
};

// A player who keeps what every reply showed, game by game.
class Recorder {
 public:
  explicit Recorder(Servers& servers) : servers_(servers), player_(SignIn(servers.Next())) {}

  // One spin at `bet`; `type` and `cost` are what the client expects it to be.
  slot::SpinRet Spin(double bet, int32_t type, double cost) {
    slot::SpinReq req;
    req.set_bet(bet);
    const slot::SpinRet r = Parse<slot::SpinRet>(
        servers_.Next().Post("/korvu/slot/spin", Bytes(req), player_.Headers()).body);
    EXPECT_EQ(r.err(), "");
    if (type == 0 || type == 2) games_.emplace_back();
    games_.back().push_back(
        {type, CardsOf(r), cost, r.balance() - balance_ + cost, r.balance(), r.free()});
    balance_ = r.balance();
    return r;
  }
  void Buy(double bet) {
    slot::BuyFreeReq req;
    req.set_bet(bet);
    req.set_count(1);
    req.set_buybonus(100);
    const auto r = Parse<slot::BuyFreeRet>(
        servers_.Next().Post("/korvu/slot/buyFree", Bytes(req), player_.Headers()).body);
    EXPECT_EQ(r.count(), 1);
  }
  slot::HistoryRet History(int32_t count) {
    slot::HistoryReq req;
    req.set_count(count);
    return Parse<slot::HistoryRet>(
        servers_.Next().Post("/korvu/slot/history", Bytes(req), player_.Headers()).body);
  }
  const std::vector<std::vector<Shown>>& games() const { return games_; }
  const Player& player() const { return player_; }

 private:
  Servers& servers_;
  Player player_;
  double balance_ = 100000;
  std::vector<std::vector<Shown>> games_;
};

// The history equals the replies, step by step, for the newest `count` games.
void ExpectHistoryShows(const slot::HistoryRet& h, const std::vector<std::vector<Shown>>& games) {
  ASSERT_EQ(h.err(), "");
  ASSERT_EQ(static_cast<size_t>(h.games_size()), std::min<size_t>(games.size(), 10));
  std::set<std::string> round_ids;
  for (int gi = 0; gi < h.games_size(); ++gi) {
    SCOPED_TRACE("game " + std::to_string(gi) + " (newest first)");
    const slot::GameRecord& g = h.games(gi);
    const std::vector<Shown>& shown = games[games.size() - 1 - gi];
    ASSERT_EQ(g.steps_size(), static_cast<int>(shown.size()));
    EXPECT_EQ(g.game_id(), g.steps(0).round_id());
    EXPECT_EQ(g.kind(), shown[0].spin_type == 2 ? 1 : 0);
    EXPECT_EQ(g.cost(), shown[0].cost);
    EXPECT_NEAR(g.credit_before(), shown[0].balance - shown[0].win + shown[0].cost, 1e-6);
    EXPECT_EQ(g.credit_after(), shown.back().balance);
    EXPECT_TRUE(g.complete());
    EXPECT_FALSE(g.cut());
    double win = 0;
    for (int si = 0; si < g.steps_size(); ++si) {
      SCOPED_TRACE("step " + std::to_string(si));
      const slot::StepRecord& st = g.steps(si);
      EXPECT_EQ(st.spin_type(), shown[si].spin_type);
      EXPECT_EQ(st.cards(), shown[si].cards);
      EXPECT_NEAR(st.win(), shown[si].win, 1e-6);
      EXPECT_EQ(st.free_left(), shown[si].free_left);
      EXPECT_EQ(st.round_id().size(), 32u);
      EXPECT_TRUE(round_ids.insert(st.round_id()).second) << "round ids never repeat";
      if (si > 0) {
        EXPECT_GE(st.time_ms(), g.steps(si - 1).time_ms());
      }
      win += st.win();
    }
    EXPECT_NEAR(g.win(), win, 1e-6);
  }
}

TEST(HistoryE2E, ShowsWhatTheRepliesShowedWithEitherStore) {
  const struct {
    const char* name;
    Stores setup;
  } cases[] = {
      {"memory store", Stores::kMemory},
      {"redis", Stores::kRedis},
      {"redis, killed and restarted mid free game", Stores::kRedisKilled},
      {"redis, two instances", Stores::kRedisTwoInstances},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Servers servers(c.setup);
    Recorder p(servers);
    // Paid spins (more than the games kept) until one has won a free game, every free game
    // played out; then a bought feature played out.
    bool killed = false;
    auto play_free = [&](slot::SpinRet r, double bet, int32_t type) {
      while (r.free() > 0) {
        r = p.Spin(bet, type, 0);
        if (c.setup == Stores::kRedisKilled && !killed && r.free() > 0) {
          servers.KillAndRestart();
          killed = true;
        }
      }
    };
    bool won = false;
    for (int i = 0; i < 20000 && (i < 11 || !won); ++i) {
      const slot::SpinRet r = p.Spin(1, 0, 1);
      won = won || r.free() > 0;
      play_free(r, 1, 1);
    }
    ASSERT_TRUE(won) << "no free game in 20000 spins";
    p.Buy(2);
    play_free(p.Spin(2, 2, 200), 2, 3);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(killed, c.setup == Stores::kRedisKilled);

    ExpectHistoryShows(p.History(0), p.games());
    const slot::HistoryRet two = p.History(2);
    ASSERT_EQ(two.games_size(), 2);
    EXPECT_EQ(two.games(0).kind(), 1) << "newest first: the bought feature";
    EXPECT_EQ(p.History(11).games_size(), 10) << "above 10 means 10";
  }
}

// Redis killed and started again on its append-only file: the history reads back exactly as
// before, and the next game goes in front of it.
TEST(HistoryE2E, ReadsTheSameAcrossARedisRestart) {
  Servers servers(Stores::kRedis);
  Recorder p(servers);
  // A bought feature played out, then paid spins (free games they win played out) until
  // more games were played than the history keeps.
  auto play_free = [&](slot::SpinRet r, double bet, int32_t type) {
    while (r.free() > 0) r = p.Spin(bet, type, 0);
  };
  p.Buy(2);
  play_free(p.Spin(2, 2, 200), 2, 3);
  while (p.games().size() < 11) play_free(p.Spin(1, 0, 1), 1, 1);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const slot::HistoryRet before = p.History(0);
  ExpectHistoryShows(before, p.games());
  ASSERT_EQ(before.games_size(), 10);

  servers.redis().Kill();
  servers.redis().Start();
  // The store's connection is found broken and made again; until then the history is
  // refused as busy.
  slot::HistoryRet after;
  ASSERT_TRUE(Eventually([&] {
    after = p.History(0);
    return after.err() != "server.busy";
  }, std::chrono::seconds(30)));
  EXPECT_EQ(after.SerializeAsString(), before.SerializeAsString()) << "the same history, byte for byte";
  ExpectHistoryShows(after, p.games());

  play_free(p.Spin(1, 0, 1), 1, 1);
  const slot::HistoryRet next = p.History(0);
  ExpectHistoryShows(next, p.games());
  ASSERT_EQ(next.games_size(), 10);
  for (int i = 1; i < 10; ++i) {
    EXPECT_EQ(next.games(i).SerializeAsString(), before.games(i - 1).SerializeAsString()) << "game " << i;
  }
}

TEST(HistoryE2E, FailedIdentificationIsRefused) {
  Servers servers(Stores::kMemory);
  Recorder p(servers);
  Player wrong = p.player();
  wrong.token = "nottheone";
  HttpClient& c = servers.Next();
  for (const auto& headers : {wrong.Headers(), Player{}.Headers(), p.player().Headers("OTHER")}) {
    const HttpReply reply = c.Post("/korvu/slot/history", Bytes(slot::HistoryReq()), headers);
    EXPECT_EQ(reply.status, 200);
    const auto h = Parse<slot::HistoryRet>(reply.body);
    EXPECT_EQ(h.err(), "server.dlgq");
    EXPECT_EQ(h.games_size(), 0);
  }
}

// The milliseconds of an order id: its last 9 base-32 digits.
int64_t OrderMillis(const std::string& id) {
  int64_t ms = 0;
  for (char ch : id.substr(id.size() - 9)) ms = ms * 32 + (ch <= '9' ? ch - '0' : ch - 'a' + 10);
  return ms;
}

TEST(HistoryE2E, PipelinedSpinsOfOnePlayerGetDistinctIncreasingOrderIds) {
  ServerProcess server;
  server.StartDefault();
  const Player p = SignIn(server.client());
  slot::SpinReq req;
  req.set_bet(0.1);
  const std::string body = Bytes(req);
  std::string request = "POST /korvu/slot/spin HTTP/1.1\r\nHost: x\r\n";
  for (const auto& [name, value] : p.Headers()) request += name + ": " + value + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  constexpr int kSpins = 200;
  std::string all;
  for (int i = 0; i < kSpins; ++i) all += request;
  RawClient c(server.port(), kHonest);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(all));
  const std::vector<RawReply> replies = ReadRawReplies(c, kSpins, std::chrono::seconds(60));
  ASSERT_EQ(replies.size(), static_cast<size_t>(kSpins));
  std::set<std::string> ids;
  int64_t last = 0;
  for (const RawReply& reply : replies) {
    const auto r = Parse<slot::SpinRet>(reply.body);
    ASSERT_EQ(r.err(), "");
    ASSERT_TRUE(r.orderid().starts_with(p.uid));
    ASSERT_EQ(r.orderid().size(), p.uid.size() + 9) << r.orderid();
    EXPECT_GT(OrderMillis(r.orderid()), last) << "strictly increasing";
    last = OrderMillis(r.orderid());
    ids.insert(r.orderid());
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kSpins));
}

}  // namespace
}  // namespace korvu::e2e
