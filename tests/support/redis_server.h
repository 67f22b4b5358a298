#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/refusing_port.h"

namespace korvu::testing {

// Whether something accepts connections on the loopback port.
inline bool Accepting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether something accepts connections on the Unix socket at `path`.
inline bool AcceptingUnix(const std::string& path) {
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) return false;
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A redis-server of the test's own, in a temporary directory of its own where it listens
// on a Unix socket (no TCP port: nothing another test runs can take or answer in its place);
// the append-only file on (fsync per write), no snapshots. It can be killed, paused and
// started again on the same socket and directory; the destructor ends it and removes the
// directory. With `tcp_too`, it also listens on a loopback port held for it (see FreePort),
// for the tests of reaching Redis over TCP.
class RedisServer {
 public:
  explicit RedisServer(bool tcp_too = false) : port_(tcp_too ? FreePort() : 0) {
    char tmpl[] = "/tmp/korvu-redis-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    socket_ = dir_ + "/redis.sock";
    Start();
  }
  ~RedisServer() {
    Resume();
    Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // The server's address as the store's settings name it.
  std::string addr() const { return "unix:" + socket_; }
  const std::string& socket() const { return socket_; }
  // host:port on loopback; only with `tcp_too`.
  std::string tcp_addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }
  // redis-cli with the arguments that reach this server, for a shell command.
  std::string cli() const { return "redis-cli -s " + socket_; }

  void Start() {
    if (pid_ > 0) return;
    const std::vector<std::string> args = {
        "redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--unixsocket", socket_,
        "--unixsocketperm", "700", "--dir", dir_,
        "--appendonly", "yes", "--appendfsync", "always", "--save", "", "--daemonize", "no",
        "--logfile", dir_ + "/redis.log"};
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    // The socket lies in this server's own directory, so once its own child is alive and the
    // socket accepts, the child is the one answering.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!AcceptingUnix(socket_)) {
      if (WaitChild(pid_, std::chrono::milliseconds(0)) != -1) {
        pid_ = -1;
        throw std::runtime_error("redis-server ended at start-up; see " + dir_ + "/redis.log");
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("redis-server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // SIGKILL: what was acknowledged is in the append-only file.
  void Kill() {
    if (pid_ <= 0) return;
    EndChild(pid_, SIGKILL, std::chrono::seconds(10));
    pid_ = -1;
  }
  // SIGSTOP: connections stay open and nothing answers, as with a hung server.
  // Returns once the process is stopped: a signal is delivered some time after kill()
  // returns, and a server still running meanwhile would answer what the test means to hang.
  void Pause() {
    if (pid_ > 0 && !paused_) {
      ::kill(pid_, SIGSTOP);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (State() != 'T' && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    paused_ = pid_ > 0;
  }
  void Resume() {
    if (pid_ > 0 && paused_) ::kill(pid_, SIGCONT);
    paused_ = false;
  }

 private:
  // The process's state letter from /proc (T: stopped), or 0 when it cannot be read.
  char State() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '\0';
  }

  int port_;
  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
  bool paused_ = false;
};

}  // namespace korvu::testing
