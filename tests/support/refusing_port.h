#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace korvu::testing {

// A loopback port bound by a socket this process keeps for its whole life. `shared`: with
// SO_REUSEADDR, which Linux lets a peer that also sets it share with a socket that does not
// listen (a free port handed to a peer the test starts); without it, nobody else can bind the
// port and every connect to it is refused.
inline uint16_t HeldLoopbackPort(bool shared) {
  static std::mutex mutex;
  static std::vector<int> held;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: no descriptor for a loopback port");
  const int one = 1;
  if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no loopback port to hold");
  }
  std::lock_guard<std::mutex> lock(mutex);
  held.push_back(fd);
  return ntohs(a.sin_port);
}

// A loopback port where every connection is refused, for as long as this process lives. A
// fixed port ("port 1 is closed") holds only on machines where nothing listens there.
inline uint16_t RefusingPort() { return HeldLoopbackPort(false); }

// A free loopback port for a peer the test starts (which binds with SO_REUSEADDR), held so
// that no other test running beside this one is handed it first; a second listener is still
// refused.
inline uint16_t FreePort() { return HeldLoopbackPort(true); }

}  // namespace korvu::testing
