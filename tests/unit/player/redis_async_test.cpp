// The asynchronous Redis connection and the store's requests on event loops: deadlines
// against a hung server, commands of many requests sharing writes, one player's requests
// taking turns across loops, and scripts the server lost. Redis is a real redis-server of
// the test's own.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "player/event_loop.h"
#include "player/redis_async_conn.h"
#include "player/redis_store.h"
#include "support/redis_ask.h"
#include "support/redis_options.h"

namespace korvu::player {
namespace {

using Result = SessionStore::Result;
using namespace std::chrono_literals;
namespace asio = boost::asio;


// Runs `io` on this thread until `done` holds or the deadline passes.
bool RunUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(20ms);
  }
  return done();
}

// A command whose outcome the test reads.
struct Outcome {
  bool done = false, sent = false, answered = false;
  std::string text;
  std::chrono::steady_clock::time_point at;  // when Done ran
};
class Record final : public RedisCommand {
 public:
  explicit Record(Outcome& o) : o_(o) {}
  void Done(redisReply* r, bool sent) override {
    o_.done = true;
    o_.at = std::chrono::steady_clock::now();
    o_.sent = sent;
    o_.answered = r != nullptr;
    if (r != nullptr && r->str != nullptr) o_.text.assign(r->str, r->len);
  }

 private:
  Outcome& o_;
};

TEST(RedisAsyncConnTest, EveryCommandKeepsItsDeadline) {
  testing::RedisServer redis;
  asio::io_context io;
  RedisConnOptions o{redis.socket(), 0, "", 0, 300ms, ""};
  RedisCounters counters;
  RedisHealth health;
  RedisAsyncConn conn(io, o, counters, health);

  Outcome first;
  conn.Send({"PING"}, std::make_unique<Record>(first));
  ASSERT_TRUE(RunUntil(io, [&] { return first.done; }));
  EXPECT_EQ(first.text, "PONG");

  // A hung server: both commands fail once the older one's deadline passes, and the answers
  // that come after it reach nobody.
  redis.Pause();
  Outcome a, b;
  const auto start = std::chrono::steady_clock::now();
  conn.Send({"SET", "k", "late"}, std::make_unique<Record>(a));
  conn.Send({"PING"}, std::make_unique<Record>(b));
  ASSERT_TRUE(RunUntil(io, [&] { return a.done && b.done; }));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(a.answered);
  EXPECT_TRUE(a.sent) << "it may have reached the server";
  EXPECT_FALSE(b.answered);
  EXPECT_GE(took, 300ms);
  // The deadline, not some later clean-up, ended them: the margin is for a loaded machine.
  EXPECT_LT(took, 300ms + 3s);
  EXPECT_EQ(counters.timeouts.load(), 1u);
  redis.Resume();

  // A server that did not answer is not connected to again at once: a command within the
  // back-off (50 ms) fails unsent. After it a new connection is made, and the late write shows
  // it did land on the server (once the server has read it).
  Outcome early;
  const bool within_backoff = std::chrono::steady_clock::now() - a.at < 25ms;
  conn.Send({"GET", "k"}, std::make_unique<Record>(early));
  ASSERT_TRUE(RunUntil(io, [&] { return early.done; }));
  if (within_backoff) {
    EXPECT_FALSE(early.sent) << "a new connection within the back-off after a timeout";
  }
  Outcome again;
  ASSERT_TRUE(RunUntil(io, [&] {
    if (again.done && again.answered && again.text == "late") return true;
    if (again.done || !again.at.time_since_epoch().count()) {
      again = {};
      again.at = std::chrono::steady_clock::now();  // marks it sent
      conn.Send({"GET", "k"}, std::make_unique<Record>(again));
    }
    return false;
  }));
  EXPECT_EQ(again.text, "late");
  EXPECT_EQ(counters.connects.load(), 2u);
}

// A refused AUTH or SELECT stops the connection before any command runs: nothing runs
// unauthenticated or in database 0 in place of the one configured.
TEST(RedisAsyncConnTest, NoCommandRunsBeforeAuthAndSelectSucceed) {
  testing::RedisServer redis;
  const struct {
    const char* name;
    std::string password;
    int64_t db;
    bool runs;
  } cases[] = {
      {"a password the server does not take", "secret", 0, false},
      {"a database the server does not have", "", 100000, false},
      {"a database it has", "", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RedisConnOptions o{redis.socket(), 0, c.password, c.db, 5s, "korvu-test"};
    RedisCounters counters;
    RedisHealth health;
    RedisAsyncConn conn(io, o, counters, health);
    Outcome set, get;
    conn.Send({"SET", "gated", c.name}, std::make_unique<Record>(set));
    conn.Send({"GET", "gated"}, std::make_unique<Record>(get));
    ASSERT_TRUE(RunUntil(io, [&] { return set.done && get.done; }));
    EXPECT_EQ(set.sent, c.runs);
    EXPECT_EQ(get.text, c.runs ? c.name : "");
    EXPECT_EQ(testing::AskRedis(redis, {"GET", "gated"}), "(nil)") << "nothing landed in database 0";
  }
}

TEST(RedisAsyncConnTest, CommandsAreFormattedInTheProtocol) {
  const struct {
    const char* name;
    std::vector<std::string_view> argv;
    std::string_view wire;
  } cases[] = {
      {"one word", {"PING"}, "*1\r\n$4\r\nPING\r\n"},
      {"an empty argument", {"HGET", "k", ""}, "*3\r\n$4\r\nHGET\r\n$1\r\nk\r\n$0\r\n\r\n"},
      {"bytes of the protocol inside", {"SET", std::string_view("a\r\n\0b", 5)},
       std::string_view("*2\r\n$3\r\nSET\r\n$5\r\na\r\n\0b\r\n", 24)},
  };
  std::string out = "left over from an earlier command";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FormatCommand(c.argv, out);
    EXPECT_EQ(out, c.wire);
  }
  const std::string big(12345, 'x');
  FormatCommand({"SET", "k", big}, out);
  EXPECT_EQ(out, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$12345\r\n" + big + "\r\n");
}

// Replies of one pipeline that span many reads and the slices they are handed over in, some
// far larger than a read, come back whole and each to its own command.
TEST(RedisAsyncConnTest, RepliesLargerThanAReadComeBackWhole) {
  testing::RedisServer redis;
  asio::io_context io;
  RedisConnOptions o{redis.socket(), 0, "", 0, 5s, ""};
  RedisCounters counters;
  RedisHealth health;
  RedisAsyncConn conn(io, o, counters, health);
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 65535, 65536, 65537, 300000, 2000};
  std::vector<std::string> values;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string v(sizes[i], '\0');
    for (size_t j = 0; j < v.size(); ++j) v[j] = "\r\n$*ab"[(i + j) % 7];
    values.push_back(v);
    Outcome set;
    conn.Send({"SET", "k" + std::to_string(i), v}, std::make_unique<Record>(set));
    ASSERT_TRUE(RunUntil(io, [&] { return set.done; }));
  }
  // Three rounds of every value, sent in one turn of the loop.
  std::vector<Outcome> got(3 * values.size());
  for (size_t n = 0; n < got.size(); ++n) {
    conn.Send({"GET", "k" + std::to_string(n % values.size())}, std::make_unique<Record>(got[n]));
  }
  ASSERT_TRUE(RunUntil(io, [&] { return got.back().done; }));
  for (size_t n = 0; n < got.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(got[n].answered);
    EXPECT_EQ(got[n].text.size(), values[n % values.size()].size());
    EXPECT_TRUE(got[n].text == values[n % values.size()]);
  }
  EXPECT_EQ(counters.timeouts.load(), 0u);
}


// Completions that count, for requests started on a test loop.
struct Tally {
  std::atomic<int> ok{0}, other{0};
  static void Loaded(void* ctx, SessionStore::Loaded& l) {
    auto* t = static_cast<Tally*>(ctx);
    (l.result == Result::kOk ? t->ok : t->other)++;
  }
};

TEST(RedisStoreAsyncTest, CommandsOfManyRequestsShareWrites) {
  testing::RedisServer redis;
  RedisStore store(testing::StoreOptions(redis));
  constexpr int kPlayers = 50;
  for (int i = 0; i < kPlayers; ++i) {
    ASSERT_EQ(store.Create(Session::Fresh("KORVU", std::to_string(i), "t")), Result::kOk);
  }
  asio::io_context io;
  LoopScope scope(io);
  // The connection of this loop is made by a first request, so that what is counted below
  // is the requests' own traffic.
  Tally warm;
  store.LoadAsync("KORVU", "0", "wrong", "", {&Tally::Loaded, &warm});
  ASSERT_TRUE(RunUntil(io, [&] { return warm.other == 1; }));
  const uint64_t writes = store.counters().writes.load(), commands = store.counters().commands.load();

  // Fifty players' loads begun in one turn of the loop: one round trip, few writes.
  std::vector<std::unique_ptr<SessionStore::Loaded>> held;
  Tally tally;
  asio::post(io, [&] {
    for (int i = 0; i < kPlayers; ++i) store.LoadAsync("KORVU", std::to_string(i), "t", "", {&Tally::Loaded, &tally});
  });
  ASSERT_TRUE(RunUntil(io, [&] { return tally.ok + tally.other == kPlayers; }));
  EXPECT_EQ(tally.ok, kPlayers);
  // At most two commands a load (today the script and the read of the record behind it),
  // sharing a handful of writes.
  EXPECT_LE(store.counters().commands.load() - commands, static_cast<uint64_t>(2 * kPlayers));
  EXPECT_LT(store.counters().writes.load() - writes, 5u) << "commands went out one by one";
}

// One player's requests from two loops: the second waits for the first to end its turn, so
// both settle and neither conflicts.
TEST(RedisStoreAsyncTest, OnePlayersRequestsTakeTurnsAcrossLoops) {
  testing::RedisServer redis;
  RedisStore store(testing::StoreOptions(redis));
  ASSERT_EQ(store.Create(Session::Fresh("KORVU", "7", "t")), Result::kOk);

  struct Request {
    RedisStore* store;
    SessionStore::Loaded loaded;
    std::atomic<int> result{-1};
    static void OnLoaded(void* ctx, SessionStore::Loaded& l) {
      auto* r = static_cast<Request*>(ctx);
      r->loaded = std::move(l);
      if (r->loaded.result != Result::kOk) return r->result.store(static_cast<int>(r->loaded.result));
      r->loaded.value.balance_nano += 1;
      r->store->SaveAsync(*r->loaded.hold, r->loaded.value, nullptr, {&OnSaved, r});
    }
    static void OnSaved(void* ctx, Result res, int64_t) {
      auto* r = static_cast<Request*>(ctx);
      r->loaded.hold.reset();  // the turn ends with the request
      r->result.store(static_cast<int>(res));
    }
  };
  constexpr int kRounds = 20;
  Request requests[2][kRounds];
  std::vector<std::thread> loops;
  for (int l = 0; l < 2; ++l) {
    loops.emplace_back([&, l] {
      asio::io_context io;
      LoopScope scope(io);
      for (auto& r : requests[l]) {
        r.store = &store;
        store.LoadAsync("KORVU", "7", "t", "", {&Request::OnLoaded, &r});
      }
      RunUntil(io, [&] {
        for (auto& r : requests[l]) {
          if (r.result.load() < 0) return false;
        }
        return true;
      });
    });
  }
  for (auto& t : loops) t.join();
  for (auto& side : requests) {
    for (auto& r : side) EXPECT_EQ(r.result.load(), static_cast<int>(Result::kOk));
  }
  SessionStore::Loaded after = store.Load("KORVU", "7", "t");
  ASSERT_EQ(after.result, Result::kOk);
  EXPECT_EQ(after.value.balance_nano, Session::Fresh("KORVU", "7", "t").balance_nano + 2 * kRounds);
}

// A server that lost its scripts (SCRIPT FLUSH) gets their text; one started again is
// reconnected to and given them anew.
TEST(RedisStoreAsyncTest, ScriptsSurviveFlushAndRestart) {
  testing::RedisServer redis;
  RedisStore store(testing::StoreOptions(redis));
  ASSERT_EQ(store.Create(Session::Fresh("KORVU", "1", "t")), Result::kOk);
  const struct {
    const char* name;
    std::function<void()> lose;
  } cases[] = {
      {"flush", [&] { testing::AskRedis(redis, {"SCRIPT", "FLUSH"}); }},
      {"restart",
       [&] {
         redis.Kill();
         redis.Start();
       }},
  };
  int64_t balance = Session::Fresh("KORVU", "1", "t").balance_nano;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.lose();
    const uint64_t commands = store.counters().commands.load();
    SessionStore::Loaded l;
    // After a restart the first requests may meet the old connection's end.
    for (int i = 0; i < 50 && l.result != Result::kOk; ++i) {
      l = store.Load("KORVU", "1", "t");
      if (l.result != Result::kOk) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(l.result, Result::kOk);
    if (std::string(c.name) == "flush") {
      // The lost script is sent once more, not in a loop: at most the first try and one
      // more (today the digest and the read, refused, then the text and the read again).
      EXPECT_LE(store.counters().commands.load() - commands, 4u) << "the lost script cost more than a second try";
    }
    l.value.balance_nano = ++balance;
    ASSERT_EQ(store.Save(*l.hold, l.value), Result::kOk);
    l = {};
    EXPECT_EQ(store.Load("KORVU", "1", "t").value.balance_nano, balance);
  }
}

}  // namespace
}  // namespace korvu::player
