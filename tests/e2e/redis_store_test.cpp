// The server with its sessions in a real redis-server (append-only file on, a port and
// directory of the test's own): a killed server resumes every player where it was, and an
// outage of Redis is refused, corrupts nothing and ends by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "korvu_pb/slot.pb.h"
#include "server_fixture.h"
#include "support/redis_server.h"

namespace korvu::e2e {
namespace {

// `timeout_ms`: short only where the test waits out an outage; otherwise long enough that a
// loaded machine (fsync per write, sanitizers) never turns a request into a refusal.
std::string RedisConfig(const ServerProcess& server, const testing::RedisServer& redis,
                        int timeout_ms = 5000) {
  return server.DefaultConfig() +
         "  Store:\n"
         "    Kind: redis\n"
         "    Addrs:\n"
         "      - " + redis.addr() + "\n"
         "    Timeout: " + std::to_string(timeout_ms) + "\n";
}

slot::SpinRet Spin(HttpClient& c, const Player& p, double bet) {
  slot::SpinReq req;
  req.set_bet(bet);
  return Parse<slot::SpinRet>(c.Post("/korvu/slot/spin", Bytes(req), p.Headers()).body);
}

slot::BuyFreeRet Buy(HttpClient& c, const Player& p, double bet) {
  slot::BuyFreeReq req;
  req.set_bet(bet);
  req.set_count(1);
  req.set_buybonus(100);
  return Parse<slot::BuyFreeRet>(c.Post("/korvu/slot/buyFree", Bytes(req), p.Headers()).body);
}

HttpReply Info(HttpClient& c, const Player& p) {
  return c.Post("/korvu/slot/getInfo", Bytes(slot::GetInfoReq()), p.Headers());
}

// The positions of the sticky wilds of a round document.
std::set<std::pair<int, int>> StickyWilds(const std::string& doc) {
  std::set<std::pair<int, int>> out;
  const auto j = nlohmann::json::parse(doc);
  if (j.contains("stickyWilds") && j["stickyWilds"].is_array()) {
    for (const auto& w : j["stickyWilds"]) out.insert({w.value("x", -1), w.value("y", -1)});
  }
  return out;
}

TEST(RedisStoreE2E, KilledServerResumesEveryPlayerWhereTheyWere) {
  testing::RedisServer redis;
  ServerProcess server;
  server.Start(RedisConfig(server, redis));
  ASSERT_TRUE(server.WaitReady());
  Player p;
  slot::GetInfoRet before;
  std::string before_bytes;
  {
    HttpClient c(server.port());
    p = SignIn(c);
    // A purchase pending at 0.5, then spins at 1 (which leave it pending) until a free game
    // runs with sticky wilds held and free spins left, so that the restart has both to keep.
    ASSERT_EQ(Buy(c, p, 0.5).count(), 1);
    int spins = 0;
    for (; spins < 20000; ++spins) {
      const slot::SpinRet r = Spin(c, p, 1);
      ASSERT_EQ(r.err(), "");
      if (r.free() > 1 && !StickyWilds(Parse<slot::GetInfoRet>(Info(c, p).body).customdata()).empty()) break;
    }
    ASSERT_LT(spins, 20000) << "no free game with sticky wilds";
    const HttpReply info = Info(c, p);
    before_bytes = info.body;
    before = Parse<slot::GetInfoRet>(info.body);
    ASSERT_GT(before.freespcount(), 1);
    ASSERT_FALSE(StickyWilds(before.customdata()).empty());
  }

  server.Kill();  // SIGKILL: nothing is flushed, nothing is said
  server.Start(RedisConfig(server, redis));
  ASSERT_TRUE(server.WaitReady());
  HttpClient c(server.port());

  // The same token works and every value is as it was, byte for byte.
  const HttpReply info = Info(c, p);
  EXPECT_EQ(info.body, before_bytes);
  const slot::GetInfoRet after = Parse<slot::GetInfoRet>(info.body);
  EXPECT_EQ(after.balance(), before.balance());
  EXPECT_EQ(after.bet(), before.bet());
  EXPECT_EQ(after.freespcount(), before.freespcount());
  EXPECT_EQ(after.customdata(), before.customdata());

  // The free game goes on to its end, free, with its sticky wilds held.
  double credit = after.balance();
  std::set<std::pair<int, int>> wilds = StickyWilds(after.customdata());
  for (int left = after.freespcount(); left > 0; --left) {
    const slot::SpinRet r = Spin(c, p, 1);
    ASSERT_EQ(r.err(), "");
    EXPECT_EQ(r.free(), left - 1);
    EXPECT_GE(r.balance(), credit) << "a free spin costs nothing";
    credit = r.balance();
    const slot::GetInfoRet now = Parse<slot::GetInfoRet>(Info(c, p).body);
    const auto held = StickyWilds(now.customdata());
    if (left > 1) {
      for (const auto& w : wilds) EXPECT_TRUE(held.count(w)) << "wild " << w.first << "," << w.second;
    } else {
      EXPECT_TRUE(held.empty()) << "emptied when the free game ends";
    }
    wilds = held;
  }

  // The purchase is still pending at its bet: a spin at 0.5 pays 50 and plays it.
  const slot::SpinRet bought = Spin(c, p, 0.5);
  ASSERT_EQ(bought.err(), "");
  EXPECT_GT(bought.free(), 0) << "the bought free game starts";
  EXPECT_EQ(bought.balance(), credit - 50) << "the purchase board pays nothing itself";
}

TEST(RedisStoreE2E, RedisStoppedFiveSecondsIsRefusedAndRecovered) {
  testing::RedisServer redis;
  ServerProcess server;
  server.Start(RedisConfig(server, redis, 200));
  ASSERT_TRUE(server.WaitReady());
  HttpClient c(server.port());
  const Player p = SignIn(c);

  double last_credit = 100000;
  // The credit the answered spins add up to: a spin answered "server.busy" changed nothing.
  double expected = 100000;
  int free_left = 0;
  int ok_before = 0, busy = 0, ok_after = 0;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
  bool paused = false, resumed = false;
  while (elapsed() < std::chrono::seconds(9)) {
    if (!paused && elapsed() > std::chrono::seconds(1)) {
      redis.Pause();
      paused = true;
    }
    if (paused && !resumed && elapsed() > std::chrono::seconds(6)) {
      redis.Resume();
      resumed = true;
    }
    const slot::SpinRet r = Spin(c, p, 1);
    if (r.err().empty()) {
      (resumed ? ok_after : ok_before)++;
      last_credit = r.balance();
      // A free spin costs nothing and wins its board's line pay; a paid spin its total.
      const auto img = nlohmann::json::parse(r.spinlist())["si"].at(0);
      expected += img[free_left > 0 ? "winGold" : "totalWinGold"].get<double>() - (free_left > 0 ? 0 : 1);
      free_left = r.free();
    } else {
      ASSERT_EQ(r.err(), "server.busy");
      ++busy;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(ok_before, 10);
  EXPECT_GT(busy, 5);
  EXPECT_GT(ok_after, 10) << "service resumes by itself";
  // Nothing was half-written: the stored credit is the last one answered, and it is what
  // the answered spins add up to, so no refused spin was charged.
  const slot::GetInfoRet info = Parse<slot::GetInfoRet>(Info(c, p).body);
  EXPECT_EQ(info.balance(), last_credit);
  EXPECT_NEAR(info.balance(), expected, 1e-6);
  EXPECT_TRUE(Eventually([&] {
    const std::string out = server.Stdout();
    return out.find("redis unreachable") != std::string::npos &&
           out.find("redis reachable again") != std::string::npos &&
           out.find("session store unavailable") != std::string::npos;
  }));
}

// The uid counter deleted by hand: sign-ins move past the live players' uids and never take
// one over; the players signed in before go on playing with their credit; start-up says
// which counter it found.
TEST(RedisStoreE2E, ADeletedUidCounterNeverReplacesALivePlayer) {
  testing::RedisServer redis;
  ServerProcess server;
  server.Start(RedisConfig(server, redis));
  ASSERT_TRUE(server.WaitReady());
  HttpClient c(server.port());
  std::vector<Player> before;
  std::set<std::string> uids;
  for (int i = 0; i < 5; ++i) {
    before.push_back(SignIn(c));
    uids.insert(before.back().uid);
    ASSERT_EQ(Spin(c, before.back(), 1).err(), "");
  }
  ASSERT_EQ(std::system((redis.cli() + " DEL korvu:uid >/dev/null").c_str()), 0);
  for (int i = 0; i < 5; ++i) {
    const Player p = SignIn(c);
    ASSERT_FALSE(p.uid.empty());
    EXPECT_TRUE(uids.insert(p.uid).second) << "uid " << p.uid << " handed out twice";
  }
  for (const Player& p : before) {
    const slot::SpinRet r = Spin(c, p, 1);
    EXPECT_EQ(r.err(), "") << p.uid;
  }
  EXPECT_NE(server.Stdout().find("redis uid counter korvu:uid: absent"), std::string::npos) << server.Stdout();
}

// A Redis that would evict keys (and with them players and their credit) ends start-up,
// naming its policy.
TEST(RedisStoreE2E, AnEvictingRedisEndsStartUp) {
  testing::RedisServer redis;
  ASSERT_EQ(std::system((redis.cli() + " CONFIG SET maxmemory-policy allkeys-lru >/dev/null").c_str()), 0);
  ServerProcess server;
  server.Start(RedisConfig(server, redis));
  const int status = server.WaitExit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string all = server.Stdout() + server.Stderr();
  EXPECT_NE(all.find("maxmemory-policy is allkeys-lru; it must be noeviction"), std::string::npos) << all;
}

TEST(RedisStoreE2E, UnreachableRedisEndsStartUp) {
  ServerProcess server;
  const int port = testing::FreePort();
  server.Start(server.DefaultConfig() + "  Store:\n    Kind: redis\n    Addrs: [127.0.0.1:" +
               std::to_string(port) + "]\n    Password: hunter2-secret\n");
  const int status = server.WaitExit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string all = server.Stdout() + server.Stderr();
  EXPECT_NE(all.find("connect redis failed: "), std::string::npos) << all;
  EXPECT_EQ(all.find("hunter2-secret"), std::string::npos) << "the password is never logged";
}

}  // namespace
}  // namespace korvu::e2e
