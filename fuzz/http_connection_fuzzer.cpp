// Raw bytes through the server's whole connection handling: the real HTTP server runs in
// this process on a loopback port, and each input is sent on a connection of its own,
// whose write side is then closed. Whatever the bytes, the server must answer with
// well-framed replies of known statuses, close the connection once the input has run out,
// and go on serving (the next input finds it alive).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "fuzz/route_fuzzer.h"
#include "http/server.h"

namespace korvu::fuzz {
namespace {

struct Served {
  http::Server server;
  std::thread thread;
  explicit Served(const http::ServerOptions& o) : server(o, World().router) {
    server.Listen();
    thread = std::thread([this] { server.Run(); });
  }
};

Served* served = nullptr;

// Statuses the server may send, and whether a reply with that status carries a body.
bool KnownStatus(int status) {
  return status == 100 || status == 200 || status == 204 || status == 400 || status == 404;
}

// Checks that `bytes` is a sequence of whole replies. HEAD replies declare a length and
// send no body, so after the first reply to an input that holds "HEAD" nothing is framed.
void CheckReplies(std::string_view bytes, bool may_hold_head) {
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t end = bytes.find("\r\n\r\n", at);
    KORVU_FUZZ_CHECK(end != std::string_view::npos, bytes.substr(at, 200));
    const std::string_view head = bytes.substr(at, end + 4 - at);
    KORVU_FUZZ_CHECK(head.substr(0, 9) == "HTTP/1.1 " && head.size() > 12, head);
    const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    KORVU_FUZZ_CHECK(KnownStatus(status), head);
    at = end + 4;
    if (status == 100 || status == 204) continue;
    const size_t cl = head.find("Content-Length: ");
    KORVU_FUZZ_CHECK(cl != std::string_view::npos, head);
    const size_t len = std::strtoul(std::string(head.substr(cl + 16, 12)).c_str(), nullptr, 10);
    if (may_hold_head) return;
    KORVU_FUZZ_CHECK(at + len <= bytes.size(), head);
    at += len;
  }
}

}  // namespace
}  // namespace korvu::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvu::fuzz::QuietProcess();
  korvu::fuzz::World().slots.NewSlot("KORVU", korvu::fuzz::kPlayerUids[0], korvu::fuzz::kPlayerTokens[0]);
  korvu::http::ServerOptions o;
  o.listen = "127.0.0.1:0";
  o.io_threads = 1;
  o.access_log = false;
  o.body_limit = 4096;  // inputs are small: let them reach the cap
  o.header_timeout = o.body_timeout = o.idle_timeout = std::chrono::seconds(2);
  korvu::fuzz::served = new korvu::fuzz::Served(o);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvu::fuzz;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(served->server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connect cut short by libFuzzer's timer goes on by itself: wait until it is done.
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  while (rc < 0 && (errno == EINTR || errno == EALREADY)) rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  KORVU_FUZZ_CHECK(rc == 0 || errno == EISCONN, "the server stopped accepting");
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server refused and closed early
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string replies;
  char buf[65536];
  for (;;) {
    // libFuzzer's own timer interrupts system calls now and then: a poll cut short by a
    // signal is not a connection left open.
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, 5000);
    } while (ready < 0 && errno == EINTR);
    KORVU_FUZZ_CHECK(ready > 0, "the connection stayed open after its input ran out");
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    replies.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckReplies(replies, input.find("HEAD") != std::string_view::npos);
  return 0;
}
