#pragma once
// Which connections a process holds to a Redis server, and whether Redis still serves them.
// A process killed with commands on the wire may still have them run by Redis until Redis
// has read up to the closed connection's end; only then is what it left settled.

#include <dirent.h>
#include <hiredis/hiredis.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace korvu::e2e {

// Local ports of `pid`'s TCP connections to `remote_port`: its socket descriptors' inodes,
// looked up in /proc/net/tcp.
inline std::set<int> ConnectionsTo(pid_t pid, int remote_port) {
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      char target[64];
      const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string t(target, static_cast<size_t>(n));
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  std::set<int> ports;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
    in >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const size_t lc = local.find(':'), rc = remote.find(':');
    if (lc == std::string::npos || rc == std::string::npos || inodes.count(inode) == 0) continue;
    if (std::strtol(remote.c_str() + rc + 1, nullptr, 16) != remote_port) continue;
    ports.insert(static_cast<int>(std::strtol(local.c_str() + lc + 1, nullptr, 16)));
  }
  return ports;
}

// Ports of the clients Redis on loopback `port` serves (CLIENT LIST); `ok` false when it
// could not be asked.
inline std::set<int> RedisClientPorts(int port, bool& ok) {
  std::set<int> ports;
  ok = false;
  const timeval tv{2, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
  if (c == nullptr || c->err != 0) {
    if (c != nullptr) redisFree(c);
    return ports;
  }
  redisSetTimeout(c, tv);
  auto* r = static_cast<redisReply*>(redisCommand(c, "CLIENT LIST"));
  if (r != nullptr && r->type == REDIS_REPLY_STRING) {
    ok = true;
    const std::string list(r->str, r->len);
    for (size_t at = list.find(" addr="); at != std::string::npos; at = list.find(" addr=", at + 1)) {
      const size_t colon = list.find(':', at);
      if (colon != std::string::npos) ports.insert(std::atoi(list.c_str() + colon + 1));
    }
  }
  if (r != nullptr) freeReplyObject(r);
  redisFree(c);
  return ports;
}

}  // namespace korvu::e2e
