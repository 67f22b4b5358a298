#pragma once

// One asynchronous connection to Redis, owned by one event loop: hiredis's asynchronous API
// driven by Asio readiness waits. Not for use outside src/player/.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct redisAsyncContext;
struct redisReply;

namespace korvu::player {

// Counted by every connection of a store; read by tests and /metrics.
struct RedisCounters {
  std::atomic<uint64_t> commands{0};  // commands sent
  std::atomic<uint64_t> writes{0};    // writes to a socket: commands sent together share one
  std::atomic<uint64_t> timeouts{0};  // connections dropped because a command passed its deadline
  std::atomic<uint64_t> connects{0};  // connections made
};

// Whether the server answers, logged once per change.
class RedisHealth {
 public:
  void Down(const std::string& why);
  void Up();

 private:
  std::atomic<bool> down_{false};
};

struct RedisConnOptions {
  std::string host;  // a name or address; one beginning with '/' is a Unix socket's path
  int port = 0;      // unused with a Unix socket
  std::string password;  // empty: no AUTH
  int64_t db = 0;
  std::chrono::milliseconds timeout{500};  // per command, connecting included
  std::string client_name;                 // CLIENT SETNAME on every new connection; empty: none
};

// Whether `o` names a Unix socket rather than a TCP host and port.
inline bool IsUnixSocket(const RedisConnOptions& o) { return !o.host.empty() && o.host.front() == '/'; }

// The arguments of one command: a view, so that callers build them where they like (an
// array on the stack, a braced list) without an allocation per command.
using RedisArgv = std::span<const std::string_view>;

// `argv` as one command of the Redis protocol (RESP), replacing what `out` held.
void FormatCommand(RedisArgv argv, std::string& out);
inline void FormatCommand(std::initializer_list<std::string_view> argv, std::string& out) {
  FormatCommand(RedisArgv(argv.begin(), argv.size()), out);
}

// What one command does with its answer. Done is called exactly once, on the connection's
// loop and never from inside Send: with the reply (valid during the call only), or with
// null when no answer came within the command's deadline or the connection failed (what the
// command did is then unknown). An object dropped unanswered when its loop has ended is
// destroyed without a call.
class RedisCommand {
 public:
  virtual ~RedisCommand() = default;
  // `sent`: the command may have reached the server (false: it was never sent).
  virtual void Done(redisReply* reply, bool sent) = 0;
};

// One connection, made lazily by the first command and made again after a failure or a
// command past its deadline, no sooner than a back-off that doubles from 50 ms to 2 s and
// starts over once the server answers (a forced command does not wait for it). Commands
// given in one turn of the loop go out in one write. With AUTH or SELECT to send, a new
// connection's commands wait until both have succeeded, so that none runs unauthenticated or
// in the wrong database; a refusal fails them unsent. Every command keeps a deadline; the
// first that passes it fails every command still waiting on the connection, which is
// dropped: a late answer then never reaches anybody. Used on its loop's thread only.
class RedisAsyncConn {
 public:
  RedisAsyncConn(boost::asio::io_context& io, const RedisConnOptions& options,
                 RedisCounters& counters, RedisHealth& health);
  // Fails what is still waiting (their Done runs later on the loop, if it runs again).
  ~RedisAsyncConn();
  RedisAsyncConn(const RedisAsyncConn&) = delete;
  RedisAsyncConn& operator=(const RedisAsyncConn&) = delete;

  // Arguments one command may carry; a longer command fails without being sent.
  static constexpr size_t kMaxArgs = 16;

  void Send(RedisArgv argv, std::unique_ptr<RedisCommand> cmd, bool force = false);
  void Send(std::initializer_list<std::string_view> argv, std::unique_ptr<RedisCommand> cmd, bool force = false) {
    Send(RedisArgv(argv.begin(), argv.size()), std::move(cmd), force);
  }
  boost::asio::io_context& io() { return io_; }

 private:
  struct Watch;
  struct Entry;
  static void OnReply(redisAsyncContext* ac, void* reply, void* privdata);
  struct Held;
  bool Connect(bool force);
  void SetUp();
  // Writes a formatted command; false when hiredis refused it (the command failed unsent).
  bool Write(std::unique_ptr<RedisCommand>& cmd, std::chrono::steady_clock::time_point deadline);
  // AUTH or SELECT answered: the last success lets the held commands go.
  void SetUpAnswered();
  void Drop(const std::string& why);
  void Lost(const std::string& why);
  void Fail(std::unique_ptr<RedisCommand> cmd, bool sent);
  void ArmTimer();
  void OnTimer();
  void Gone(redisAsyncContext* ac);

  boost::asio::io_context& io_;
  const RedisConnOptions& options_;
  RedisCounters& counters_;
  RedisHealth& health_;
  redisAsyncContext* ac_ = nullptr;
  std::deque<Entry*> waiting_;  // sent and not yet answered, oldest first
  boost::asio::steady_timer timer_;
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point next_attempt_{};
  std::chrono::milliseconds backoff_{0};
  std::shared_ptr<bool> alive_;
  std::string format_;  // the command being sent, reused
  int gates_ = 0;       // AUTH and SELECT sent and not yet answered
  std::vector<Held> held_;  // commands waiting for them, formatted, in order
};

}  // namespace korvu::player
