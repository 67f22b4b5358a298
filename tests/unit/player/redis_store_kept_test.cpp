// The Redis store's audit streams against a real redis-server: a save keeps its record with the
// session, a load hands left-over records back in order, and forgetting drops them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "player/redis_store.h"
#include "support/redis_ask.h"

namespace korvu::player {
namespace {

using Result = SessionStore::Result;
using namespace std::chrono_literals;


// The answer to `args` once it reads `want` (the store drops records in the background), or
// the last answer after 10 s.
std::string AnswerOnce(const testing::RedisServer& redis, const std::vector<std::string>& args,
                       const std::string& want) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::string got = testing::AskRedis(redis, args);
  while (got != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    got = testing::AskRedis(redis, args);
  }
  return got;
}

struct Saved {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result r = Result::kUnavailable;
  static void Fn(void* ctx, Result r, int64_t) {
    auto* s = static_cast<Saved*>(ctx);
    std::lock_guard<std::mutex> lock(s->mu);
    s->r = r;
    s->done = true;
    s->cv.notify_all();
  }
};

Result SaveWith(RedisStore& store, SessionStore::Loaded& l, const std::string& record) {
  Saved s;
  store.SaveAsync(*l.hold, l.value, nullptr, {&Saved::Fn, &s}, record);
  std::unique_lock<std::mutex> lock(s.mu);
  if (!s.cv.wait_for(lock, 30s, [&] { return s.done; })) return Result::kUnknown;
  return s.r;
}

TEST(RedisStoreKept, RecordsStayUntilForgottenAndComeBackWithTheLoad) {
  testing::RedisServer redis;
  RedisOptions o;
  o.addr = redis.addr();
  o.timeout = 5s;
  o.record_grace = 0ms;       // every kept record counts as left over at once
  o.sweep_every = 3600s;      // the sweep's first pass finds nothing; the load alone hands over
  RedisStore store(o);
  std::mutex mu;
  std::vector<std::pair<std::string, SessionStore::KeptCopy>> handed;
  store.KeepRecords([&](std::string line, SessionStore::KeptCopy copy) {
    std::lock_guard<std::mutex> lock(mu);
    handed.emplace_back(std::move(line), std::move(copy));
  });
  ASSERT_TRUE(store.KeepsRecords());
  ASSERT_EQ(store.Create(Session::Fresh("KORVU", "7", "t")), Result::kOk);
  const std::string stream = "korvu:a:{5:KORVU7}";

  SessionStore::Loaded l = store.Load("KORVU", "7", "t");
  ASSERT_EQ(l.result, Result::kOk);
  std::vector<SessionStore::KeptCopy> kept;
  for (const char* record : {"one", "two"}) {
    ASSERT_EQ(SaveWith(store, l, record), Result::kOk);
    EXPECT_EQ(l.hold->kept.key, stream);
    ASSERT_FALSE(l.hold->kept.id.empty());
    kept.push_back(l.hold->kept);
  }
  EXPECT_EQ(testing::AskRedis(redis, {"XLEN", stream}), "2");
  l = {};

  // The next load hands both back, oldest first, before it completes.
  ASSERT_EQ(store.Load("KORVU", "7", "t").result, Result::kOk);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].first, "one");
    EXPECT_EQ(handed[1].first, "two");
    EXPECT_EQ(handed[0].second.id, kept[0].id);
    EXPECT_EQ(handed[1].second.key, stream);
  }

  // Forgotten, the stream goes with its last entry.
  store.ForgetRecords({kept[0]});
  EXPECT_EQ(AnswerOnce(redis, {"XLEN", stream}, "1"), "1");
  store.ForgetRecords({kept[1]});
  EXPECT_EQ(AnswerOnce(redis, {"EXISTS", stream}, "0"), "0");

  // With keeping off, a record is not stored and nothing is named.
  store.KeepRecords({});
  l = store.Load("KORVU", "7", "t");
  ASSERT_EQ(l.result, Result::kOk);
  ASSERT_EQ(SaveWith(store, l, "three"), Result::kOk);
  EXPECT_TRUE(l.hold->kept.id.empty());
  EXPECT_EQ(testing::AskRedis(redis, {"EXISTS", stream}), "0");
}

// A player who pipelines spins leaves many records of one stream in one batch (so does a
// sweep after a kill): forgetting them all at once empties the stream.
TEST(RedisStoreKept, ManyRecordsOfOneStreamAreForgottenInOneBatch) {
  testing::RedisServer redis;
  RedisOptions o;
  o.addr = redis.addr();
  o.timeout = 5s;
  o.sweep_every = 3600s;
  RedisStore store(o);
  store.KeepRecords([](std::string, SessionStore::KeptCopy) {});
  ASSERT_EQ(store.Create(Session::Fresh("KORVU", "8", "t")), Result::kOk);
  const std::string stream = "korvu:a:{5:KORVU8}";
  SessionStore::Loaded l = store.Load("KORVU", "8", "t");
  ASSERT_EQ(l.result, Result::kOk);
  std::vector<SessionStore::KeptCopy> batch;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(SaveWith(store, l, "record " + std::to_string(i)), Result::kOk);
    batch.push_back(l.hold->kept);
  }
  l = {};
  ASSERT_EQ(testing::AskRedis(redis, {"XLEN", stream}), "40");

  store.ForgetRecords(std::move(batch));
  EXPECT_EQ(AnswerOnce(redis, {"EXISTS", stream}, "0"), "0")
      << testing::AskRedis(redis, {"XLEN", stream}) << " records left";
}

}  // namespace
}  // namespace korvu::player
