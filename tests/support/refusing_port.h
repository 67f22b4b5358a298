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

// A loopback port where every connection is refused, for as long as this process lives: a
// socket bound to it without SO_REUSEADDR that never listens, so the kernel answers a
// connect with a reset and no other socket, of this process or another, can bind the port.
// A fixed port ("port 1 is closed") holds only on machines where nothing listens there.
inline uint16_t RefusingPort() {
  static std::mutex mutex;
  static std::vector<int> held;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: no descriptor for a refusing port");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no loopback port to refuse connections on");
  }
  std::lock_guard<std::mutex> lock(mutex);
  held.push_back(fd);
  return ntohs(a.sin_port);
}

}  // namespace korvu::testing
