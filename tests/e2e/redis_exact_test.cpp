// Answers that never guess: the server with its sessions in a real redis-server, reached
// through a proxy that holds bytes back past the command time limit. Every reply shows what
// Redis holds (the stored outcome, or nothing stored), a request repeated under its
// Idempotency-Key is settled once, a stop settles a held save before it ends, versions stay exact past 2^53, and lost scripts (a flushed
// cache, a restarted Redis) are loaded again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "korvu_pb/slot.pb.h"
#include "player/redis_store.h"
#include "player/session.h"
#include "server_fixture.h"
#include "support/delay_proxy.h"
#include "support/redis_ask.h"

namespace korvu::e2e {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using testing::AskRedis;  // straight to Redis, never through the proxy
using testing::DelayProxy;
using Clock = std::chrono::steady_clock;


std::string StoreConfig(const ServerProcess& server, const std::string& kind, const std::string& addr,
                        int timeout_ms = 5000, int fence_ms = 5000) {
  if (kind == "memory") return server.DefaultConfig();
  return server.DefaultConfig() +
         "  Store:\n"
         "    Kind: redis\n"
         "    Addrs:\n"
         "      - " + addr + "\n"
         "    Pool: 4\n"
         "    Timeout: " + std::to_string(timeout_ms) + "\n"
         "    FenceTimeout: " + std::to_string(fence_ms) + "\n";
}

HeaderList Keyed(const Player& p, const std::string& key) {
  HeaderList h = p.Headers();
  if (!key.empty()) h.emplace_back("Idempotency-Key", key);
  return h;
}

HttpReply PostSpin(HttpClient& c, const Player& p, double bet, const std::string& key) {
  slot::SpinReq req;
  req.set_bet(bet);
  return c.Post("/korvu/slot/spin", Bytes(req), Keyed(p, key));
}

HttpReply PostBuy(HttpClient& c, const Player& p, double bet, int64_t count, const std::string& key) {
  slot::BuyFreeReq req;
  req.set_bet(bet);
  req.set_count(count);
  req.set_buybonus(100);
  return c.Post("/korvu/slot/buyFree", Bytes(req), Keyed(p, key));
}

// A spin asked again while the server answers "server.busy" (nothing changed: the client may
// ask again), as a client does; the first other answer.
HttpReply SpinUntilServed(HttpClient& c, const Player& p, double bet, const std::string& key) {
  HttpReply r;
  Eventually([&] {
    r = PostSpin(c, p, bet, key);
    return Parse<slot::SpinRet>(r.body).err() != "server.busy";
  });
  return r;
}

// The credit game info shows, asked until the store answers (a refused game info is empty).
double Credit(HttpClient& c, const Player& p) {
  slot::GetInfoRet info;
  EXPECT_TRUE(Eventually([&] {
    info = Parse<slot::GetInfoRet>(c.Post("/korvu/slot/getInfo", Bytes(slot::GetInfoReq()), p.Headers()).body);
    return !info.uid().empty();
  })) << "game info never answered";
  return info.balance();
}

// The player's session as the record in Redis holds it.
std::optional<player::Session> Stored(const testing::RedisServer& redis, const Player& p) {
  const std::string rec = AskRedis(redis, {"HGET", "korvu:s:{5:KORVU" + p.uid + "}", "rec"});
  auto s = player::DecodeSession(rec);
  EXPECT_TRUE(s.has_value()) << "no readable record under the documented key";
  return s;
}

// The player's spins as the session record in Redis counts them.
int64_t SpinsStored(const testing::RedisServer& redis, const Player& p) {
  const auto s = Stored(redis, p);
  return s ? s->spin_count : -1;
}

// The purchases bought and not yet paid, as the session record in Redis counts them.
int64_t PurchasesStored(const testing::RedisServer& redis, const Player& p) {
  const auto s = Stored(redis, p);
  return s ? s->free_sp_count : -1;
}

// Once everything held has reached Redis (and a late save on a dropped connection has run, or
// failed its compare): the reply `first` said exactly what is stored, and the client asking
// again under `key`, as told, twice, gets one settlement in all (when the first was stored,
// its very bytes).
void ExpectAnswersAgree(HttpClient& c, const testing::RedisServer& redis, const Player& p, const HttpReply& first,
                        const std::string& key) {
  const auto r1 = Parse<slot::SpinRet>(first.body);
  const double stored = Credit(c, p);
  const int64_t spins = SpinsStored(redis, p);
  if (r1.err().empty()) {
    EXPECT_EQ(r1.balance(), stored);
    EXPECT_EQ(spins, 1);
  } else if (r1.err() == "server.busy") {
    EXPECT_EQ(stored, 100000) << "answered that nothing was charged";
    EXPECT_EQ(spins, 0);
  } else {
    ASSERT_EQ(r1.err(), "server.unknown");
    EXPECT_TRUE((spins == 0 && stored == 100000) || spins == 1) << spins << " " << stored;
  }
  const HttpReply again = SpinUntilServed(c, p, 50, key);
  const HttpReply third = SpinUntilServed(c, p, 50, key);
  EXPECT_EQ(again.body, third.body);
  if (r1.err().empty()) {
    EXPECT_EQ(again.body, first.body);
  }
  const auto r2 = Parse<slot::SpinRet>(again.body);
  EXPECT_EQ(r2.err(), "");
  EXPECT_EQ(r2.balance(), Credit(c, p));
  EXPECT_EQ(SpinsStored(redis, p), 1) << "charged once";
}

// The purchase version of ExpectAnswersAgree, for a fresh player's first purchase (one
// feature at 0.5) under `key`: an accepted reply means stored, the refused form (the loaded
// count, 0) nothing stored when `fenced`, either when Redis stayed silent; asked again under
// `key` until accepted, the player holds exactly one purchase, and no credit moved.
void ExpectPurchaseAgrees(HttpClient& c, const testing::RedisServer& redis, const Player& p, const HttpReply& first,
                          const std::string& key, bool fenced) {
  const auto r1 = Parse<slot::BuyFreeRet>(first.body);
  EXPECT_EQ(r1.buybonus(), 100) << "the player was found";
  const int64_t pending = PurchasesStored(redis, p);
  if (r1.count() == 1) {
    EXPECT_EQ(r1.bet(), 0.5);
    EXPECT_EQ(pending, 1) << "answered as bought";
  } else if (fenced) {
    EXPECT_EQ(r1.count(), 0);
    EXPECT_EQ(pending, 0) << "answered that nothing was bought";
  } else {
    EXPECT_EQ(r1.count(), 0);
    EXPECT_TRUE(pending == 0 || pending == 1) << pending;
  }
  HttpReply again;
  EXPECT_TRUE(Eventually([&] {
    again = PostBuy(c, p, 0.5, 1, key);
    return Parse<slot::BuyFreeRet>(again.body).count() != 0;
  })) << "the purchase was never accepted";
  EXPECT_EQ(PostBuy(c, p, 0.5, 1, key).body, again.body);
  if (r1.count() == 1) {
    EXPECT_EQ(again.body, first.body);
  }
  EXPECT_EQ(Parse<slot::BuyFreeRet>(again.body).count(), 1);
  EXPECT_EQ(PurchasesStored(redis, p), 1) << "bought once";
  EXPECT_EQ(Credit(c, p), 100000) << "a purchase takes no credit";
}

TEST(RedisExact, LateSaveIsSettledBeforeTheAnswer) {
  testing::RedisServer redis;
  DelayProxy proxy(redis.socket());
  const std::string save_sha = AskRedis(redis, {"SCRIPT", "LOAD", player::RedisStore::SaveScriptText()});
  ASSERT_EQ(save_sha.size(), 40u);
  ServerProcess server;
  // Commands time out after 500 ms; a late save may take 1.5 s more to settle.
  server.Start(StoreConfig(server, "redis", proxy.addr(), 500, 1500));
  ASSERT_TRUE(server.WaitReady());
  HttpClient c(server.port());

  // Spins and purchases (under their keys) alike.
  const struct {
    const char* name;
    bool buy;
    DelayProxy::Hold hold;
    int hold_ms;
    const char* err;  // what the first reply says unless the machine stalls for seconds
                      // (a purchase has no err: "" is bought, any other the refused form)
  } cases[] = {
      {"save held past the limit: fenced, nothing charged", false, DelayProxy::Hold::kRequest, 4000, "server.busy"},
      {"save's reply held past the limit: it landed", false, DelayProxy::Hold::kReply, 4000, ""},
      {"redis silent past the fence time", false, DelayProxy::Hold::kAllRequests, 6000, "server.unknown"},
      {"purchase held past the limit: fenced, nothing bought", true, DelayProxy::Hold::kRequest, 4000, "server.busy"},
      {"purchase's reply held past the limit: it landed", true, DelayProxy::Hold::kReply, 4000, ""},
      {"redis silent past the fence time under a purchase", true, DelayProxy::Hold::kAllRequests, 6000,
       "server.unknown"},
  };
  int armed = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Player p = SignIn(c);
    ASSERT_EQ(Credit(c, p), 100000);
    const std::string key = "late-" + std::to_string(armed);
    proxy.Arm(save_sha, tc.hold, std::chrono::milliseconds(tc.hold_ms));
    const HttpReply first = tc.buy ? PostBuy(c, p, 0.5, 1, key) : PostSpin(c, p, 50, key);
    ASSERT_EQ(proxy.Triggered(), ++armed) << "the save passed the proxy";
    if (tc.buy) {
      EXPECT_EQ(Parse<slot::BuyFreeRet>(first.body).count(), *tc.err ? 0 : 1);
    } else {
      EXPECT_EQ(Parse<slot::SpinRet>(first.body).err(), tc.err);
    }
    ASSERT_TRUE(proxy.WaitPassedOn(std::chrono::seconds(30)));

    if (tc.buy) {
      ExpectPurchaseAgrees(c, redis, p, first, key, tc.hold == DelayProxy::Hold::kRequest);
    } else {
      ExpectAnswersAgree(c, redis, p, first, key);
    }
  }
  EXPECT_NE(server.Stdout().find("session save unsettled"), std::string::npos);
}

// SIGTERM while the proxy holds a spin's save: the stop waits until that save is settled (its
// late reply read, or the fence finding that it never ran) and answers the client with what
// happened; the server exits 0; Redis holds what the client was told, and asking again under
// the key at a new server agrees with it.
TEST(RedisExact, SigtermWhileASaveIsHeldAnswersWhatWasStored) {
  testing::RedisServer redis;
  DelayProxy proxy(redis.socket());
  const std::string save_sha = AskRedis(redis, {"SCRIPT", "LOAD", player::RedisStore::SaveScriptText()});
  ASSERT_EQ(save_sha.size(), 40u);
  const struct {
    const char* name;
    DelayProxy::Hold hold;
    const char* err;  // what the reply says unless the machine stalls for seconds
  } cases[] = {
      {"save held: fenced, nothing charged", DelayProxy::Hold::kRequest, "server.busy"},
      {"save's reply held: it landed", DelayProxy::Hold::kReply, ""},
  };
  int armed = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerProcess server;
    // Commands time out after 1 s; a late save may take 2 s more to settle, well inside the
    // drain's 10 s.
    server.Start(StoreConfig(server, "redis", proxy.addr(), 1000, 2000));
    ASSERT_TRUE(server.WaitReady());
    const Player p = SignIn(server.client());
    ASSERT_EQ(Credit(server.client(), p), 100000);
    const std::string key = "stop-" + std::to_string(armed);
    proxy.Arm(save_sha, tc.hold, std::chrono::milliseconds(5000));
    HttpReply first;
    Clock::time_point answered{};
    std::thread client([&] {
      ClientThread([&] {
        HttpClient own(server.port());
        first = PostSpin(own, p, 50, key);
        answered = Clock::now();
      });
    });
    const bool held = Eventually([&] { return proxy.Triggered() == armed + 1; });
    const auto signalled = Clock::now();
    ::kill(server.pid(), SIGTERM);
    client.join();
    ASSERT_TRUE(held) << "the save passed the proxy";
    ++armed;
    EXPECT_GT(answered, signalled) << "the reply came during the stop";
    EXPECT_EQ(first.status, 200);
    ASSERT_FALSE(first.body.empty()) << "the spin was answered";
    EXPECT_EQ(Parse<slot::SpinRet>(first.body).err(), tc.err);
    const int status = server.WaitExit(std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(server.Stdout().find("received SIGTERM: stopping"), std::string::npos);
    ASSERT_TRUE(proxy.WaitPassedOn(std::chrono::seconds(30)));

    // Everything held has reached Redis; another server, straight to it, finds what the
    // client was told.
    ServerProcess next;
    next.Start(StoreConfig(next, "redis", redis.addr()));
    ASSERT_TRUE(next.WaitReady());
    ExpectAnswersAgree(next.client(), redis, p, first, key);
  }
}

// Versions are decimal texts compared in Lua and counted in C++: past 10^14 (where Lua's
// number formatting turns to 1e+14) and past 2^53 (where doubles skip integers) two instances
// that loaded the same version still cannot both save.
TEST(RedisExact, VersionsPastDoublePrecisionStayExact) {
  testing::RedisServer redis;
  player::RedisOptions o;
  o.addr = redis.addr();
  o.timeout = std::chrono::seconds(5);
  o.pool = 1;
  player::RedisStore one(o), two(o);
  using Result = player::SessionStore::Result;
  const struct {
    const char* set;
    const char* after_first;   // the version after the winning save
    const char* after_second;  // after the loser loaded again and saved
  } cases[] = {
      {"99999999999999", "100000000000000", "100000000000001"},
      {"9007199254740992", "9007199254740993", "9007199254740994"},
      {"9007199254740993", "9007199254740994", "9007199254740995"},
      {"18446744073709551613", "18446744073709551614", "18446744073709551615"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.set);
    const std::string uid = std::string("9") + tc.set;
    ASSERT_EQ(one.Create(player::Session::Fresh("KORVU", uid, "t")), Result::kOk);
    const std::string key = one.KeyOf("KORVU", uid);
    ASSERT_EQ(AskRedis(redis, {"HSET", key, "ver", tc.set}), "0");
    auto a = one.Load("KORVU", uid, "t");
    auto b = two.Load("KORVU", uid, "t");
    ASSERT_EQ(a.result, Result::kOk);
    ASSERT_EQ(b.result, Result::kOk);
    a.value.balance_nano = 1;
    b.value.balance_nano = 2;
    EXPECT_EQ(one.Save(*a.hold, a.value), Result::kOk);
    EXPECT_EQ(two.Save(*b.hold, b.value), Result::kConflict) << "exactly one of two wins";
    EXPECT_EQ(AskRedis(redis, {"HGET", key, "ver"}), tc.after_first);
    b = {};
    b = two.Load("KORVU", uid, "t");
    EXPECT_EQ(b.value.balance_nano, 1);
    EXPECT_EQ(two.Save(*b.hold, b.value), Result::kOk);
    EXPECT_EQ(AskRedis(redis, {"HGET", key, "ver"}), tc.after_second);
    // The winner's hold is stale now: its next save is refused.
    EXPECT_EQ(one.Save(*a.hold, a.value), Result::kConflict);
    a = {};  // a hold is this instance's lock on the player
    b = {};
  }
  // The largest version cannot be followed: a save changes nothing.
  ASSERT_EQ(one.Create(player::Session::Fresh("KORVU", "1", "t")), Result::kOk);
  AskRedis(redis, {"HSET", one.KeyOf("KORVU", "1"), "ver", "18446744073709551615"});
  auto last = one.Load("KORVU", "1", "t");
  last.value.balance_nano = 7;
  EXPECT_EQ(one.Save(*last.hold, last.value), Result::kUnavailable);
  EXPECT_EQ(AskRedis(redis, {"HGET", one.KeyOf("KORVU", "1"), "ver"}), "18446744073709551615");
}

// Purchases under keys (before any spin: a free game won by a spin would refuse them):
// repeated, one is recorded once; under a used key with another count, the refused form (the
// stored bet and count). Returns the reply of the last, the third recorded.
HttpReply BuyRepeatedly(HttpClient& c, const Player& p) {
  const HttpReply bought = PostBuy(c, p, 0.5, 1, "b1");
  EXPECT_EQ(Parse<slot::BuyFreeRet>(bought.body).count(), 1);
  EXPECT_EQ(PostBuy(c, p, 0.5, 1, "b1").body, bought.body);
  EXPECT_EQ(Parse<slot::BuyFreeRet>(PostBuy(c, p, 0.5, 1, "b2").body).count(), 2);
  const auto refused = Parse<slot::BuyFreeRet>(PostBuy(c, p, 0.5, 3, "b1").body);
  EXPECT_EQ(refused.count(), 2);
  EXPECT_EQ(refused.bet(), 0.5);
  EXPECT_EQ(refused.buybonus(), 100);
  const HttpReply last = PostBuy(c, p, 0.5, 1, "b3");
  EXPECT_EQ(Parse<slot::BuyFreeRet>(last.body).count(), 3);
  return last;
}

// Repeats under an Idempotency-Key, in both stores: the first reply's bytes, nothing played
// again, another request under a used key refused, malformed keys failing identification.
TEST(RedisExact, RepeatsAnswerTheFirstBytes) {
  testing::RedisServer redis;
  for (const std::string kind : {"memory", "redis"}) {
    SCOPED_TRACE(kind);
    ServerProcess server;
    server.Start(StoreConfig(server, kind, redis.addr()));
    ASSERT_TRUE(server.WaitReady());
    HttpClient c(server.port());
    const Player p = SignIn(c);

    const HttpReply bought_last = BuyRepeatedly(c, p);
    // Spins at another bet than the purchases': ordinary paid spins.
    const HttpReply first = PostSpin(c, p, 1, "k1");
    const auto r1 = Parse<slot::SpinRet>(first.body);
    ASSERT_EQ(r1.err(), "");
    EXPECT_EQ(PostSpin(c, p, 1, "k1").body, first.body);
    EXPECT_EQ(Credit(c, p), r1.balance()) << "the repeat charged nothing";
    EXPECT_EQ(Parse<slot::SpinRet>(PostSpin(c, p, 2, "k1").body).err(), "server.idem");
    EXPECT_EQ(Parse<slot::SpinRet>(PostSpin(c, p, 1, "b1").body).err(), "server.idem") << "a key names one request";
    EXPECT_EQ(Credit(c, p), r1.balance());

    // A key that could never be kept fails identification, as other malformed headers do.
    EXPECT_EQ(Parse<slot::SpinRet>(PostSpin(c, p, 1, std::string(65, 'k')).body).err(), "server.dlgq");
    EXPECT_EQ(PostBuy(c, p, 0.5, 1, std::string(65, 'k')).body, "");
    EXPECT_EQ(Credit(c, p), r1.balance());

    // The latest 16 keys are kept: b3, k1 and 14 more spins.
    std::vector<std::string> replies;
    for (int i = 0; i < 14; ++i) replies.push_back(PostSpin(c, p, 1, "n" + std::to_string(i)).body);
    const double credit = Credit(c, p);
    EXPECT_EQ(PostBuy(c, p, 0.5, 1, "b3").body, bought_last.body);
    EXPECT_EQ(PostSpin(c, p, 1, "n0").body, replies[0]);
    EXPECT_EQ(PostSpin(c, p, 1, "n13").body, replies[13]);
    EXPECT_EQ(Credit(c, p), credit);
    if (kind == "memory") continue;

    // Across instances and restarts, as long as the session lives.
    server.Kill();
    ServerProcess other;
    other.Start(StoreConfig(other, kind, redis.addr()));
    ASSERT_TRUE(other.WaitReady());
    HttpClient d(other.port());
    EXPECT_EQ(PostSpin(d, p, 1, "n3").body, replies[3]);
    EXPECT_EQ(PostBuy(d, p, 0.5, 1, "b3").body, bought_last.body);
    EXPECT_EQ(PostSpin(d, p, 1, "k1").body, first.body);
    EXPECT_EQ(Credit(d, p), credit);
    const std::string rq = AskRedis(redis, {"HGET", "korvu:s:{5:KORVU" + p.uid + "}", "rq"});
    EXPECT_EQ(std::count(rq.begin(), rq.end(), '\n'), 15) << "16 keys kept: " << rq;
    EXPECT_EQ(rq.substr(0, 3), "b3\n") << "the oldest kept";
  }
}

// A Redis that lost its scripts (flushed, or restarted from its append-only file) gets them
// again; a spin repeated under its key across the restart is still answered once.
TEST(RedisExact, LostScriptsAreLoadedAgain) {
  testing::RedisServer redis;
  ServerProcess server;
  server.Start(StoreConfig(server, "redis", redis.addr()));
  ASSERT_TRUE(server.WaitReady());
  HttpClient c(server.port());
  const Player p = SignIn(c);
  ASSERT_EQ(Parse<slot::SpinRet>(PostSpin(c, p, 1, "").body).err(), "");

  ASSERT_EQ(AskRedis(redis, {"SCRIPT", "FLUSH"}), "OK");
  const HttpReply after_flush = PostSpin(c, p, 1, "f1");
  ASSERT_EQ(Parse<slot::SpinRet>(after_flush.body).err(), "");
  EXPECT_EQ(PostSpin(c, p, 1, "f1").body, after_flush.body);

  redis.Kill();
  redis.Start();
  // The pooled connections died with Redis: a request on one is refused as busy (nothing
  // changed) until the connection is made again.
  const HttpReply after_restart = SpinUntilServed(c, p, 1, "f2");
  const auto r = Parse<slot::SpinRet>(after_restart.body);
  ASSERT_EQ(r.err(), "");
  EXPECT_EQ(PostSpin(c, p, 1, "f2").body, after_restart.body);
  EXPECT_EQ(PostSpin(c, p, 1, "f1").body, after_flush.body);
  EXPECT_EQ(Credit(c, p), r.balance());
  EXPECT_EQ(SpinsStored(redis, p), 3);
}

}  // namespace
}  // namespace korvu::e2e
