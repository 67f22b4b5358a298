// Two instances of the Redis store raising one player's balance at once, with loads that read
// the version by their script and the record by a second command behind it, and saves that
// lose to each other: each increment answered as saved counts exactly once, none is lost or
// counted twice. Redis is a real redis-server of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "player/redis_store.h"
#include "support/redis_options.h"
#include "support/redis_server.h"

namespace korvu::player {
namespace {

using Result = SessionStore::Result;


// Raises the balance by one `count` times, loading again after each refused save; the number
// of increments it could not get saved within its attempts.
int Raise(RedisStore& store, int count) {
  int missed = 0;
  for (int i = 0; i < count; ++i) {
    bool saved = false;
    for (int attempt = 0; attempt < 1000 && !saved; ++attempt) {
      SessionStore::Loaded l = store.Load("KORVU", "100001", "t");
      if (l.result != Result::kOk) continue;
      l.value.balance_nano += 1;
      saved = store.Save(*l.hold, l.value) == Result::kOk;
    }
    if (!saved) ++missed;
  }
  return missed;
}

TEST(RedisStoreLoad, ConcurrentInstancesLoseNoIncrement) {
  testing::RedisServer redis;
  RedisStore one(testing::StoreOptions(redis)), two(testing::StoreOptions(redis));
  ASSERT_EQ(one.Create(Session::Fresh("KORVU", "100001", "t")), Result::kOk);
  const int64_t start = one.Load("KORVU", "100001", "t").value.balance_nano;
  constexpr int kEach = 150;
  std::atomic<int> missed{0};
  std::vector<std::thread> threads;
  for (RedisStore* s : {&one, &two, &one}) {
    threads.emplace_back([s, &missed] { missed += Raise(*s, kEach); });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(missed.load(), 0) << "increments never saved";
  EXPECT_EQ(two.Load("KORVU", "100001", "t").value.balance_nano, start + 3 * kEach);
}

}  // namespace
}  // namespace korvu::player
