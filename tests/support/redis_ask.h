#pragma once
// One command straight to a test's own Redis server, for looking at what the store wrote or
// changing it under the store's feet.

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "support/redis_server.h"

namespace korvu::testing {

// The answer as text, on a blocking connection of the caller's own that waits at most 10 s:
// a string, status or error as it stands, an integer in decimal, "(nil)" for nil, and
// "(no reply)" when none came.
inline std::string AskRedis(const RedisServer& redis, const std::vector<std::string>& args) {
  const timeval bound{10, 0};
  redisContext* c = redisConnectUnixWithTimeout(redis.socket().c_str(), bound);
  if (c == nullptr || c->err != 0) {
    if (c != nullptr) redisFree(c);
    return "(no reply)";
  }
  redisSetTimeout(c, bound);
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  std::string out = r == nullptr                      ? "(no reply)"
                    : r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer)
                    : r->type == REDIS_REPLY_NIL     ? "(nil)"
                                                     : std::string(r->str ? r->str : "", r->len);
  if (r) freeReplyObject(r);
  redisFree(c);
  return out;
}

}  // namespace korvu::testing
