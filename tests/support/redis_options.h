#pragma once
// The Redis store's options for a test's own Redis server.

#include <chrono>

#include "player/redis_store.h"
#include "support/redis_server.h"

namespace korvu::testing {

// `timeout`: short only where a test waits out an outage; elsewhere long enough that a loaded
// machine (fsync per write, sanitizers, tests side by side) never times a command out.
inline player::RedisOptions StoreOptions(const RedisServer& redis,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  player::RedisOptions o;
  o.addr = redis.addr();
  o.timeout = timeout;
  return o;
}

}  // namespace korvu::testing
