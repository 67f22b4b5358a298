// Redis error replies against what the store answers: a reply that proves the command never
// ran (out of memory, a read-only replica, a replica cut from its primary, a script still
// running) is "nothing changed", never an unknown outcome; and a Redis that would evict keys
// is refused at start-up. A real redis-server is driven into each state.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "player/redis_store.h"
#include "support/redis_ask.h"
#include "support/redis_options.h"

namespace korvu::player {
namespace {

using Result = SessionStore::Result;

RedisOptions OptionsFor(const testing::RedisServer& redis) {
  RedisOptions o = testing::StoreOptions(redis);
  o.fence_timeout = std::chrono::milliseconds(500);
  return o;
}

// Waits up to 10 s for `done`.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A script that runs until it is killed, on a connection of its own, and how to end it.
struct RunawayScript {
  explicit RunawayScript(const testing::RedisServer& r) : redis(r) {
    testing::AskRedis(redis, {"CONFIG", "SET", "busy-reply-threshold", "50"});
    running = std::async(std::launch::async, [this] {
      return testing::AskRedis(redis, {"EVAL", "local i = 0 while true do i = i + 1 end", "0"});
    });
  }
  ~RunawayScript() {
    Eventually([this] { return testing::AskRedis(redis, {"SCRIPT", "KILL"}) == "OK"; });
    running.wait();
  }
  const testing::RedisServer& redis;
  std::future<std::string> running;
};

TEST(RedisStoreErrors, RefusedBeforeRunningIsNothingChanged) {
  const std::string nowhere = std::to_string(testing::FreePort());
  struct Case {
    const char* name;
    const char* code;   // how the error reply starts
    const char* probe;  // a command Redis refuses with that code in the state ("" none)
    std::function<std::shared_ptr<void>(const testing::RedisServer&)> enter;  // the state, held
  };
  const Case cases[] = {
      {"out of memory under noeviction", "OOM", "SET",
       [](const testing::RedisServer& r) {
         testing::AskRedis(r, {"CONFIG", "SET", "maxmemory", "1"});
         return std::shared_ptr<void>(nullptr, [&r](void*) { testing::AskRedis(r, {"CONFIG", "SET", "maxmemory", "0"}); });
       }},
      {"a read-only replica", "READONLY", "SET",
       [&nowhere](const testing::RedisServer& r) {
         testing::AskRedis(r, {"REPLICAOF", "127.0.0.1", nowhere});
         return std::shared_ptr<void>(nullptr, [&r](void*) { testing::AskRedis(r, {"REPLICAOF", "NO", "ONE"}); });
       }},
      // Writes meet READONLY first; reads meet MASTERDOWN.
      {"a replica cut from its primary", "MASTERDOWN", "GET",
       [&nowhere](const testing::RedisServer& r) {
         testing::AskRedis(r, {"CONFIG", "SET", "replica-serve-stale-data", "no"});
         testing::AskRedis(r, {"REPLICAOF", "127.0.0.1", nowhere});
         return std::shared_ptr<void>(nullptr, [&r](void*) {
           testing::AskRedis(r, {"REPLICAOF", "NO", "ONE"});
           testing::AskRedis(r, {"CONFIG", "SET", "replica-serve-stale-data", "yes"});
         });
       }},
      {"another script still running", "BUSY", "",
       [](const testing::RedisServer& r) {
         auto script = std::make_shared<RunawayScript>(r);
         // Held until the script has been running past the threshold.
         Eventually([&r] { return testing::AskRedis(r, {"PING"}).rfind("BUSY", 0) == 0; });
         return std::shared_ptr<void>(script);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RedisServer redis;
    RedisStore store(OptionsFor(redis));
    const std::string key = store.KeyOf("KORVU", "100001");
    ASSERT_EQ(store.Create(Session::Fresh("KORVU", "100001", "t")), Result::kOk);
    SessionStore::Loaded l = store.Load("KORVU", "100001", "t");
    ASSERT_EQ(l.result, Result::kOk);
    const std::string version = testing::AskRedis(redis, {"HGET", key, "ver"});
    l.value.balance_nano = 7;
    {
      std::shared_ptr<void> state = c.enter(redis);
      // The state is what the test means it to be: a write is refused with that code.
      if (*c.probe != '\0') {
        const std::string said = std::string(c.probe) == "SET" ? testing::AskRedis(redis, {"SET", "probe", "x"})
                                                               : testing::AskRedis(redis, {"GET", "probe"});
        EXPECT_EQ(said.rfind(c.code, 0), 0u) << said;
      }
      EXPECT_EQ(store.Save(*l.hold, l.value), Result::kUnavailable);
      l = {};
      // A load refused as well is nothing changed too (a session nobody could read).
      const Result load = store.Load("KORVU", "100001", "t").result;
      EXPECT_TRUE(load == Result::kUnavailable || load == Result::kOk) << SessionStore::Name(load);
    }
    EXPECT_EQ(testing::AskRedis(redis, {"HGET", key, "ver"}), version) << "nothing ran";
    SessionStore::Loaded after = store.Load("KORVU", "100001", "t");
    ASSERT_EQ(after.result, Result::kOk);
    EXPECT_EQ(after.value.balance_nano, 100000000000000);
  }
}

TEST(RedisStoreErrors, AnEvictingRedisEndsStartUpNamingItsPolicy) {
  for (const char* policy : {"allkeys-lru", "volatile-ttl", "allkeys-random"}) {
    SCOPED_TRACE(policy);
    testing::RedisServer redis;
    testing::AskRedis(redis, {"CONFIG", "SET", "maxmemory-policy", policy});
    try {
      RedisStore store(OptionsFor(redis));
      FAIL() << "started over an evicting Redis";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("maxmemory-policy is ") + policy), std::string::npos) << e.what();
    }
  }
  testing::RedisServer redis;
  testing::AskRedis(redis, {"CONFIG", "SET", "maxmemory-policy", "noeviction"});
  EXPECT_NO_THROW(RedisStore store(OptionsFor(redis)));
}

}  // namespace
}  // namespace korvu::player
