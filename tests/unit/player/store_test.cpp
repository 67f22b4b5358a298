// Both session stores behind the one interface: identification, loads and saves, and what
// only Redis adds (a second instance, expiry, outages). Redis is a real redis-server of the
// test's own.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <map>
#include <condition_variable>
#include <set>
#include <stdexcept>
#include <thread>

#include "player/memory_store.h"
#include "player/player_queue.h"
#include "player/redis_store.h"
#include "support/redis_ask.h"
#include "support/redis_options.h"

namespace korvu::player {
namespace {

using Result = SessionStore::Result;


class StoreTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "memory") {
      store_ = std::make_unique<MemoryStore>(table_);
    } else {
      redis_ = std::make_unique<testing::RedisServer>();
      store_ = std::make_unique<RedisStore>(testing::StoreOptions(*redis_));
    }
  }
  SlotTable table_{nullptr, [](int64_t) { return false; }};
  std::unique_ptr<testing::RedisServer> redis_;
  std::unique_ptr<SessionStore> store_;
};

TEST_P(StoreTest, IdentificationLoadAndSave) {
  int64_t a = 0, b = 0;
  ASSERT_EQ(store_->NextUid(a), Result::kOk);
  ASSERT_EQ(store_->NextUid(b), Result::kOk);
  EXPECT_EQ(a, 100001);
  EXPECT_EQ(b, 100002);
  ASSERT_EQ(store_->Create(Session::Fresh("KORVU", "100001", "tok")), Result::kOk);
  const struct {
    const char* name;
    const char* gt;
    const char* uid;
    const char* token;
  } refused[] = {
      {"wrong token", "KORVU", "100001", "tok2"},
      {"empty token", "KORVU", "100001", ""},
      {"unknown player", "KORVU", "100002", "tok"},
      {"the same text split elsewhere", "KORVU1", "00001", "tok"},
      {"another game type", "KORVU2", "100001", "tok"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const SessionStore::Loaded l = store_->Load(c.gt, c.uid, c.token);
    EXPECT_EQ(l.result, Result::kNotFound);
    EXPECT_EQ(l.hold, nullptr);
  }
  {
    SessionStore::Loaded l = store_->Load("KORVU", "100001", "tok");
    ASSERT_EQ(l.result, Result::kOk);
    EXPECT_EQ(l.value.balance_nano, 100000000000000);
    EXPECT_EQ(l.value.bet_nano, 2000000000);
    l.value.balance_nano = 99998500000000;
    l.value.data = R"({"Tw":1})";
    l.value.free_sp_count = 2;
    l.value.buy_bet_nano = 500000000;
    ASSERT_EQ(store_->Save(*l.hold, l.value), Result::kOk);
    l.value.spin_count = 3;
    ASSERT_EQ(store_->Save(*l.hold, l.value), Result::kOk) << "a hold saves again";
  }
  const SessionStore::Loaded l = store_->Load("KORVU", "100001", "tok");
  ASSERT_EQ(l.result, Result::kOk);
  EXPECT_EQ(l.value.balance_nano, 99998500000000);
  EXPECT_EQ(l.value.data, R"({"Tw":1})");
  EXPECT_EQ(l.value.free_sp_count, 2);
  EXPECT_EQ(l.value.buy_bet_nano, 500000000);
  EXPECT_EQ(l.value.spin_count, 3);
}

TEST_P(StoreTest, OnePlayersRequestsWaitForEachOther) {
  // Many threads add 1 to one counter through load and save; none may settle from a state
  // another already settled from.
  ASSERT_EQ(store_->Create(Session::Fresh("KORVU", "9", "t")), Result::kOk);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) {
        SessionStore::Loaded l = store_->Load("KORVU", "9", "t");
        ASSERT_EQ(l.result, Result::kOk);
        l.value.spin_count += 1;
        ASSERT_EQ(store_->Save(*l.hold, l.value), Result::kOk);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store_->Load("KORVU", "9", "t").value.spin_count, kThreads * kEach);
}

TEST_P(StoreTest, ReceiptsAreKeptWithTheSettlement) {
  ASSERT_EQ(store_->Create(Session::Fresh("KORVU", "5", "t")), Result::kOk);
  // 17 settlements, each with a receipt; the 17th pushes the first one out.
  for (int i = 0; i < 17; ++i) {
    SessionStore::Loaded l = store_->Load("KORVU", "5", "t", "k" + std::to_string(i));
    ASSERT_EQ(l.result, Result::kOk);
    EXPECT_FALSE(l.repeat.has_value());
    l.value.spin_count += 1;
    const SessionStore::Receipt r{"k" + std::to_string(i), "req" + std::to_string(i),
                                  std::string("reply\0\n", 7) + std::to_string(i)};
    ASSERT_EQ(store_->Save(*l.hold, l.value, &r), Result::kOk);
  }
  const struct {
    const char* key;
    bool kept;
  } cases[] = {{"k0", false}, {"k1", true}, {"k16", true}, {"k17", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const SessionStore::Loaded l = store_->Load("KORVU", "5", "t", c.key);
    ASSERT_EQ(l.result, Result::kOk);
    EXPECT_EQ(l.value.spin_count, 17);
    ASSERT_EQ(l.repeat.has_value(), c.kept);
    if (!c.kept) continue;
    const std::string n = std::string(c.key).substr(1);
    EXPECT_EQ(l.repeat->key, c.key);
    EXPECT_EQ(l.repeat->request, "req" + n);
    EXPECT_EQ(l.repeat->reply, std::string("reply\0\n", 7) + n) << "bytes kept as they were";
  }
  // A wrong token finds no receipt either.
  EXPECT_FALSE(store_->Load("KORVU", "5", "x", "k1").repeat.has_value());
}

INSTANTIATE_TEST_SUITE_P(BothStores, StoreTest, ::testing::Values("memory", "redis"),
                         [](const auto& p) { return std::string(p.param); });


TEST(RedisStoreTest, TwoInstancesCompareAndSetTheVersion) {
  testing::RedisServer redis;
  RedisStore one(testing::StoreOptions(redis)), two(testing::StoreOptions(redis));
  ASSERT_EQ(one.Create(Session::Fresh("KORVU", "100001", "t")), Result::kOk);
  int64_t uid = 0;
  ASSERT_EQ(two.NextUid(uid), Result::kOk);
  EXPECT_EQ(uid, 100001) << "one counter for every instance";
  ASSERT_EQ(one.NextUid(uid), Result::kOk);
  EXPECT_EQ(uid, 100002);

  // Both load the same state; the first save wins, the second is refused and changes nothing.
  const std::string key = one.KeyOf("KORVU", "100001");
  const uint64_t first = std::stoull(testing::AskRedis(redis, {"HGET", key, "ver"}));
  SessionStore::Loaded a = one.Load("KORVU", "100001", "t");
  SessionStore::Loaded b = two.Load("KORVU", "100001", "t");
  ASSERT_EQ(a.result, Result::kOk);
  ASSERT_EQ(b.result, Result::kOk);
  a.value.balance_nano = 10;
  b.value.balance_nano = 20;
  EXPECT_EQ(one.Save(*a.hold, a.value), Result::kOk);
  EXPECT_EQ(two.Save(*b.hold, b.value), Result::kConflict);
  a = {};  // a hold is this instance's lock on the player: the next load waits for it
  b = {};
  EXPECT_EQ(two.Load("KORVU", "100001", "t").value.balance_nano, 10);

  // The key layout, the version and the expiry.
  EXPECT_EQ(key, "korvu:s:{5:KORVU100001}") << "the player's part is a Redis Cluster hash tag";
  EXPECT_EQ(testing::AskRedis(redis, {"HGET", key, "ver"}), std::to_string(first + 1)) << "one save landed";
  EXPECT_EQ(testing::AskRedis(redis, {"HGET", key, "tok"}), "t");
  const int ttl = std::stoi(testing::AskRedis(redis, {"TTL", key}));
  EXPECT_GT(ttl, 290);
  EXPECT_LE(ttl, 300);
  EXPECT_EQ(testing::AskRedis(redis, {"GET", "korvu:uid"}), "100002");
  // A session that expired is gone for everyone, and a stale hold cannot bring it back.
  SessionStore::Loaded stale = one.Load("KORVU", "100001", "t");
  testing::AskRedis(redis, {"DEL", key});
  EXPECT_EQ(one.Save(*stale.hold, stale.value), Result::kConflict);
  stale = {};
  EXPECT_EQ(testing::AskRedis(redis, {"EXISTS", key}), "0");
  EXPECT_EQ(one.Load("KORVU", "100001", "t").result, Result::kNotFound);
}

// Sign-in takes only a key nobody holds: over a live session (a uid counter lost or reset) it
// changes nothing, and a session made where an earlier one expired starts above every version
// that one had, so that a late save loaded from it cannot match. Saves count versions exactly
// past double precision.
TEST(RedisStoreTest, SignInTakesOnlyAKeyNobodyHolds) {
  testing::RedisServer redis;
  RedisStore store(testing::StoreOptions(redis));
  const std::string key = store.KeyOf("KORVU", "100001");
  ASSERT_EQ(store.Create(Session::Fresh("KORVU", "100001", "old")), Result::kOk);
  SessionStore::Loaded l = store.Load("KORVU", "100001", "old");
  ASSERT_EQ(l.result, Result::kOk);
  l.value.balance_nano = 1;
  ASSERT_EQ(store.Save(*l.hold, l.value), Result::kOk);
  l = {};
  EXPECT_EQ(store.Create(Session::Fresh("KORVU", "100001", "new")), Result::kTaken);
  EXPECT_EQ(store.Load("KORVU", "100001", "new").result, Result::kNotFound);
  EXPECT_EQ(store.Load("KORVU", "100001", "old").value.balance_nano, 1);

  const std::string old_version = testing::AskRedis(redis, {"HGET", key, "ver"});
  testing::AskRedis(redis, {"DEL", key});  // as if it had expired
  ASSERT_EQ(store.Create(Session::Fresh("KORVU", "100001", "new")), Result::kOk);
  const std::string fresh_version = testing::AskRedis(redis, {"HGET", key, "ver"});
  EXPECT_GT(std::stoull(fresh_version), std::stoull(old_version)) << fresh_version;

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"9007199254740993", "9007199254740994"},  // 2^53 + 1: a double would give ...992 + 2
      {"99999999999999", "100000000000000"},     // where Lua would write 1e+14
      {"18446744073709551599", "18446744073709551600"},
  };
  for (const auto& [before, after] : cases) {
    testing::AskRedis(redis, {"HSET", key, "ver", before});
    SessionStore::Loaded at = store.Load("KORVU", "100001", "new");
    ASSERT_EQ(at.result, Result::kOk);
    ASSERT_EQ(store.Save(*at.hold, at.value), Result::kOk);
    EXPECT_EQ(testing::AskRedis(redis, {"HGET", key, "ver"}), after) << before;
  }
}

// A uid counter deleted or reset by hand: sign-ins move past the uids of live sessions, in
// steps that grow, and never hand one out again.
TEST(RedisStoreTest, ALostUidCounterMovesPastLiveSessions) {
  testing::RedisServer redis;
  RedisStore store(testing::StoreOptions(redis));
  std::set<int64_t> live;
  for (int i = 0; i < 20; ++i) {
    int64_t uid = 0;
    ASSERT_EQ(store.NextUid(uid), Result::kOk);
    ASSERT_EQ(store.Create(Session::Fresh("KORVU", std::to_string(uid), "t")), Result::kOk);
    live.insert(uid);
  }
  testing::AskRedis(redis, {"DEL", "korvu:uid"});
  int tries = 0;
  int64_t uid = 0;
  for (Result r = Result::kTaken; r == Result::kTaken; ++tries) {
    ASSERT_LT(tries, 40);
    ASSERT_EQ(store.NextUid(uid), Result::kOk);
    r = store.Create(Session::Fresh("KORVU", std::to_string(uid), "u"));
    if (r == Result::kTaken) {
      EXPECT_TRUE(live.count(uid)) << uid;
    }
  }
  EXPECT_FALSE(live.count(uid)) << uid;
  EXPECT_LT(tries, 8) << "the steps grow";
  for (int64_t held : live) EXPECT_EQ(store.Load("KORVU", std::to_string(held), "t").result, Result::kOk) << held;
}

// Requests with a wrong token for a known uid (uids are sequential: anyone can name one) are
// refused without taking a place in the player's queue, on the instance that vouched for the
// player's token and on one that never saw it: while the player's own request holds its turn,
// every wrong-token request is answered, none waits for the turn and none is refused as busy.
TEST(RedisStoreTest, WrongTokensNeverWaitInThePlayersQueue) {
  testing::RedisServer redis;
  RedisStore vouched(testing::StoreOptions(redis)), fresh(testing::StoreOptions(redis));
  ASSERT_EQ(vouched.Create(Session::Fresh("KORVU", "100001", "honest")), Result::kOk);
  SessionStore::Loaded held = vouched.Load("KORVU", "100001", "honest");
  ASSERT_EQ(held.result, Result::kOk);
  SessionStore::Loaded held_too = fresh.Load("KORVU", "100001", "honest");
  ASSERT_EQ(held_too.result, Result::kOk);

  struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::map<Result, int> by_result;
    int count = 0;
  } answers;
  auto done = [](void* ctx, SessionStore::Loaded& l) {
    auto& a = *static_cast<Answers*>(ctx);
    std::lock_guard<std::mutex> lock(a.mu);
    ++a.by_result[l.result];
    ++a.count;
    a.cv.notify_all();
  };
  constexpr int kFlood = 2 * PlayerQueue::kMaxWaiting;  // more than a queue could ever take
  for (int i = 0; i < kFlood; ++i) {
    (i % 2 ? vouched : fresh).LoadAsync("KORVU", "100001", "wrong" + std::to_string(i), {}, {done, &answers});
  }
  {
    std::unique_lock<std::mutex> lock(answers.mu);
    ASSERT_TRUE(answers.cv.wait_for(lock, std::chrono::seconds(20), [&] { return answers.count == kFlood; }))
        << answers.count << " of " << kFlood << " answered while the player's turn was held";
    EXPECT_EQ(answers.by_result[Result::kNotFound], kFlood);
  }
  held = {};
  held_too = {};
  EXPECT_EQ(vouched.Load("KORVU", "100001", "honest").result, Result::kOk);
  EXPECT_EQ(fresh.Load("KORVU", "100001", "honest").result, Result::kOk);
}

// Whether player "1" loads within `limit`, asked again while the store refuses.
bool LoadsWithin(RedisStore& store, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (store.Load("KORVU", "1", "t").result == Result::kOk) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(RedisStoreTest, OutageIsRefusedAndRecovered) {
  testing::RedisServer redis;
  RedisOptions o = testing::StoreOptions(redis, std::chrono::milliseconds(300));
  o.fence_timeout = std::chrono::milliseconds(300);
  RedisStore store(o);
  ASSERT_EQ(store.Create(Session::Fresh("KORVU", "1", "t")), Result::kOk);

  // A hung server: each command gives up after its timeout rather than waiting for the server.
  redis.Pause();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store.Load("KORVU", "1", "t").result, Result::kUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  int64_t uid = 0;
  EXPECT_EQ(store.NextUid(uid), Result::kUnavailable);
  redis.Resume();
  // Served again once the server answers (and any back-off has run out).
  EXPECT_TRUE(LoadsWithin(store, std::chrono::seconds(10))) << "served again after the pause";

  // A dead server, then one started again from its append-only file.
  SessionStore::Loaded l = store.Load("KORVU", "1", "t");
  l.value.balance_nano = 5;
  ASSERT_EQ(store.Save(*l.hold, l.value), Result::kOk);
  redis.Kill();
  // The connection broke under a save of another balance: when it may have run before Redis
  // died, the fence cannot tell with Redis gone, so the outcome is unknown until a later
  // load; when the store saw the connection end before sending, nothing was sent and nothing
  // may ever change. Redis died before the save, so neither may leave the new balance.
  l.value.balance_nano = 6;
  const Result late = store.Save(*l.hold, l.value);
  EXPECT_TRUE(late == Result::kUnknown || late == Result::kUnavailable) << SessionStore::Name(late);
  l = {};
  EXPECT_EQ(store.Load("KORVU", "1", "t").result, Result::kUnavailable);
  redis.Start();
  ASSERT_TRUE(LoadsWithin(store, std::chrono::seconds(10))) << "reconnects by itself";
  EXPECT_EQ(store.Load("KORVU", "1", "t").value.balance_nano, 5)
      << "a save answered " << SessionStore::Name(late) << " was stored after Redis came back";
}

// Nothing listening, or an address that names nothing usable: start-up fails, naming it.
TEST(RedisStoreTest, UnreachableAtStartUp) {
  const std::string too_long = "unix:/" + std::string(107, 's');
  for (const std::string& addr : {"127.0.0.1:" + std::to_string(testing::FreePort()),
                                  std::string("unix:/nonexistent/redis.sock"), std::string("localhost"),
                                  std::string("unix:redis.sock"), std::string("unix:"), too_long}) {
    SCOPED_TRACE(addr);
    RedisOptions o;
    o.addr = addr;
    try {
      RedisStore store(o);
      FAIL() << "connected to nothing";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(addr), std::string::npos) << e.what();
    }
  }
}

// One server reached over TCP by one instance and over its Unix socket by another: the same
// sessions, and each instance's connection named after it in CLIENT LIST.
TEST(RedisStoreTest, TcpAndUnixSocketReachTheSameSessions) {
  testing::RedisServer redis(true);
  RedisOptions over_tcp = testing::StoreOptions(redis), over_socket = testing::StoreOptions(redis);
  over_tcp.addr = redis.tcp_addr();
  over_tcp.instance = "game a";
  over_socket.instance = "b";
  RedisStore a(over_tcp), b(over_socket);
  ASSERT_EQ(a.Create(Session::Fresh("KORVU", "9", "t")), Result::kOk);
  SessionStore::Loaded l = b.Load("KORVU", "9", "t");
  ASSERT_EQ(l.result, Result::kOk);
  EXPECT_EQ(l.value.uid, "9");
  const std::string clients = testing::AskRedis(redis, {"CLIENT", "LIST"});
  EXPECT_NE(clients.find(" name=korvu-game_a "), std::string::npos) << clients;
  EXPECT_NE(clients.find(" name=korvu-b "), std::string::npos) << clients;
}

TEST(RedisStoreTest, WrongPasswordIsNotLogged) {
  testing::RedisServer redis;
  RedisOptions o = testing::StoreOptions(redis);
  o.password = "s3cret-pass";
  try {
    RedisStore store(o);
    FAIL() << "a server without a password accepted AUTH";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cret-pass"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace korvu::player
