#pragma once
// Whether Redis still serves an instance's connections. A process killed with commands on the
// wire may still have them run by Redis until Redis has read up to the closed connection's
// end; only then is what it left settled. Each instance names its connections after itself
// (CLIENT SETNAME "korvu-<Name>").

#include <string>

#include "support/redis_ask.h"

namespace korvu::e2e {

// How many connections Redis serves under the client name `name`; -1 when it could not be
// asked.
inline int ClientsNamed(const testing::RedisServer& redis, const std::string& name) {
  const std::string list = testing::AskRedis(redis, {"CLIENT", "LIST"});
  if (list.rfind("id=", 0) != 0) return -1;
  int n = 0;
  const std::string field = " name=" + name + " ";
  for (size_t at = list.find(field); at != std::string::npos; at = list.find(field, at + 1)) ++n;
  return n;
}

}  // namespace korvu::e2e
