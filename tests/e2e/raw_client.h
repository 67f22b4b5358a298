#pragma once

// A client with nothing but a socket, for tests that play a hostile client: it sends
// exactly the bytes it is given, from the loopback address it is told to use, and reads
// whole replies framed by Content-Length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace korvu::e2e {

// The addresses of the tests' two kinds of client; all of 127.0.0.0/8 reaches loopback.
inline constexpr const char* kHonest = "127.0.0.1";
inline constexpr const char* kAttacker = "127.0.0.2";

class RawClient {
 public:
  using Clock = std::chrono::steady_clock;
  using milliseconds = std::chrono::milliseconds;

  // Connects to 127.0.0.1:port from `from` (port chosen by the system).
  RawClient(uint16_t port, const char* from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool closed() const { return closed_; }

  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Sends what the socket takes now without waiting; false once the connection has failed.
  bool SendSome(const std::string& bytes) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
  }

  // What arrives within `wait` (less if the peer closes); nothing when nothing came.
  std::string ReadFor(milliseconds wait) {
    std::string out;
    char buf[65536];
    const auto deadline = Clock::now() + wait;
    while (!closed_) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Whether the peer has closed, looking without waiting; bytes that arrived are kept in
  // `pending()` so that no reply is lost.
  bool PeerClosed() {
    pending_ += ReadFor(milliseconds(1));
    return closed_;
  }
  std::string& pending() { return pending_; }

  // Waits up to `limit` for the peer to close; returns how long that took, or `limit`.
  milliseconds TimeToClose(milliseconds limit) {
    const auto start = Clock::now();
    while (!closed_ && Clock::now() - start < limit) pending_ += ReadFor(milliseconds(50));
    return closed_ ? std::chrono::duration_cast<milliseconds>(Clock::now() - start) : limit;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

struct RawReply {
  int status = 0;
  std::string head, body;
};

// The whole replies at the start of a stream of bytes, framed by Content-Length; with
// `head_only` (replies to HEAD) no reply carries the body its length declares.
inline std::vector<RawReply> RawReplies(const std::string& bytes, bool head_only = false) {
  std::vector<RawReply> out;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t end = bytes.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    RawReply r;
    r.head = bytes.substr(at, end + 4 - at);
    r.status = std::atoi(r.head.c_str() + 9);
    size_t len = 0;
    if (const size_t cl = r.head.find("Content-Length: "); cl != std::string::npos) {
      len = std::strtoul(r.head.c_str() + cl + 16, nullptr, 10);
    }
    at = end + 4;
    if (!head_only) {
      if (at + len > bytes.size()) break;  // not all here yet
      r.body = bytes.substr(at, len);
      at += len;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Reads until `n` whole replies have arrived, the peer closes, or `limit` passes.
inline std::vector<RawReply> ReadRawReplies(RawClient& c, size_t n, std::chrono::milliseconds limit) {
  std::string& bytes = c.pending();
  const auto deadline = RawClient::Clock::now() + limit;
  while (RawClient::Clock::now() < deadline && !c.closed() && RawReplies(bytes).size() < n) {
    bytes += c.ReadFor(std::chrono::milliseconds(20));
  }
  return RawReplies(bytes);
}

inline std::string Heartbeat() { return "POST /korvu/slot/heart HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"; }

// The value of the first sample line of a scrape that begins with `series` ("name{labels}"),
// or -1 when there is none.
inline double SampleOf(const std::string& scrape, const std::string& series) {
  for (size_t at = scrape.find(series); at != std::string::npos; at = scrape.find(series, at + 1)) {
    if (at > 0 && scrape[at - 1] != '\n') continue;
    const size_t value = at + series.size();
    if (value < scrape.size() && scrape[value] == ' ') return std::strtod(scrape.c_str() + value + 1, nullptr);
  }
  return -1;
}

}  // namespace korvu::e2e
