#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvu::testing {

// A TCP proxy on loopback (a port it binds itself, so nobody else answers there) in front of
// one server (Redis) listening on a Unix socket, for tests that make the server's answers
// late. It forwards bytes both ways; once armed, the next time a marker passes from a
// client to the server it holds bytes back for a set time:
//   kRequest:     that connection's client->server bytes, from the read holding the marker;
//   kReply:       that connection's server->client bytes that arrive from then on;
//   kAllRequests: every connection's client->server bytes from then on (a silent server).
// Held bytes are passed on when the time is up, also when the client has closed meanwhile:
// the server then gets them, answers into the void and sees the end of the stream, as a
// command still in flight on a dropped connection would.
class DelayProxy {
 public:
  enum class Hold { kRequest, kReply, kAllRequests };
  using Clock = std::chrono::steady_clock;

  explicit DelayProxy(const std::string& upstream_socket) : upstream_(AddressOf(upstream_socket)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("proxy: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~DelayProxy() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> relays;
    {
      std::lock_guard<std::mutex> lock(mu_);
      relays.swap(relays_);
    }
    for (auto& t : relays) t.join();
    ::close(listen_fd_);
  }
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Holds `what` for `duration` the next time `marker` passes from a client to the server.
  void Arm(std::string marker, Hold what, std::chrono::milliseconds duration) {
    std::lock_guard<std::mutex> lock(mu_);
    marker_ = std::move(marker);
    what_ = what;
    duration_ = duration;
  }
  // How many holds have started.
  int Triggered() const {
    std::lock_guard<std::mutex> lock(mu_);
    return triggered_;
  }
  // Waits until every hold has ended and every held byte was passed on (for a connection its
  // client closed: until the server has closed it too). False when `timeout` passes first.
  bool WaitPassedOn(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (Clock::now() >= hold_end_ && busy_ == 0) return true;
      }
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  // One direction of one connection: bytes read and not yet written, and until when they wait.
  struct Flow {
    std::string held;
    Clock::time_point until{};
  };

  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      const int upstream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(upstream, reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_) != 0) {
        ::close(upstream);
        ::close(client);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      relays_.emplace_back([this, client, upstream] { Relay(client, upstream); });
    }
  }

  static bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Looks for the marker in what just came from the client (with the end of what came before,
  // so that a marker split between reads is found, once); starts the armed hold when it is there.
  void Inspect(const std::string& tail, const std::string& chunk, Flow& to_server, Flow& to_client) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = Clock::now();
    if (now < all_until_) to_server.until = std::max(to_server.until, all_until_);
    if (marker_.empty()) return;
    const std::string seen = tail + chunk;
    const size_t at = seen.find(marker_);
    if (at == std::string::npos || at + marker_.size() <= tail.size()) return;
    const auto until = now + duration_;
    if (what_ == Hold::kRequest) to_server.until = until;
    if (what_ == Hold::kReply) to_client.until = until;
    if (what_ == Hold::kAllRequests) all_until_ = to_server.until = until;
    hold_end_ = std::max(hold_end_, until);
    marker_.clear();
    ++triggered_;
  }

  void Relay(int client, int upstream) {
    Flow to_server, to_client;
    bool client_open = true, upstream_open = true, shut = false;
    bool counted_busy = false;
    std::string tail;  // the end of the client's previous read
    Clock::time_point drain_deadline{};
    char buf[16384];
    while (!stop_ && upstream_open && (client_open || !shut || Clock::now() < drain_deadline)) {
      const auto now = Clock::now();
      if (!to_server.held.empty() && now >= to_server.until) {
        if (!SendAll(upstream, to_server.held)) upstream_open = false;
        to_server.held.clear();
      }
      if (!to_client.held.empty() && now >= to_client.until) {
        if (client_open && !SendAll(client, to_client.held)) client_open = false;
        to_client.held.clear();
      }
      if (!client_open && to_server.held.empty() && !shut) {
        ::shutdown(upstream, SHUT_WR);  // the server reads what it got, then the end
        shut = true;
        drain_deadline = Clock::now() + std::chrono::seconds(10);
      }
      const bool busy = !to_server.held.empty() || !to_client.held.empty() || (!client_open && upstream_open);
      if (busy != counted_busy) {
        std::lock_guard<std::mutex> lock(mu_);
        busy_ += busy ? 1 : -1;
        counted_busy = busy;
      }
      pollfd p[2] = {{client, static_cast<short>(client_open ? POLLIN : 0), 0}, {upstream, POLLIN, 0}};
      if (::poll(p, 2, 5) <= 0) continue;
      if (client_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) {
          client_open = false;
        } else {
          const std::string chunk(buf, static_cast<size_t>(n));
          Inspect(tail, chunk, to_server, to_client);
          to_server.held += chunk;
          tail = chunk.substr(chunk.size() > 64 ? chunk.size() - 64 : 0);
        }
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
        if (n <= 0) {
          upstream_open = false;
        } else if (client_open) {
          to_client.held.append(buf, static_cast<size_t>(n));
        }
      }
    }
    if (counted_busy) {
      std::lock_guard<std::mutex> lock(mu_);
      --busy_;
    }
    ::close(client);
    ::close(upstream);
  }

  static sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) throw std::runtime_error("proxy: socket path too long: " + path);
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, path.size());
    return a;
  }

  sockaddr_un upstream_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> relays_;
  std::string marker_;
  Hold what_ = Hold::kRequest;
  std::chrono::milliseconds duration_{0};
  Clock::time_point all_until_{}, hold_end_{};
  int triggered_ = 0;
  int busy_ = 0;
};

}  // namespace korvu::testing
