#include "player/redis_async_conn.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <functional>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <utility>

#include "log/logger.h"

// Runs the callbacks of the replies hiredis's reader holds. Exported by libhiredis 0.14 (and
// what its redisAsyncHandleRead calls after reading) but left out of its header.
extern "C" void redisProcessCallbacks(redisAsyncContext* ac);

namespace korvu::player {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using log::Log;

namespace {
constexpr std::chrono::milliseconds kFirstBackoff{50};
constexpr std::chrono::milliseconds kMaxBackoff{2000};
constexpr size_t kFeedSlice = 4096;

void AppendCount(std::string& out, char kind, size_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out += kind;
  out.append(digits, end);
  out += "\r\n";
}

}  // namespace

// The command in the protocol's own form, into a buffer the connection reuses: hiredis's
// formatter builds each header through a printf-like routine and a fresh buffer per command,
// which cost more than the rest of sending.
void FormatCommand(RedisArgv argv, std::string& out) {
  out.clear();
  AppendCount(out, '*', argv.size());
  for (std::string_view a : argv) {
    AppendCount(out, '$', a.size());
    out.append(a);
    out += "\r\n";
  }
}

void RedisHealth::Down(const std::string& why) {
  if (!down_.exchange(true)) Log().Errorf("redis unreachable: %s", why);
}

void RedisHealth::Up() {
  if (down_.load(std::memory_order_relaxed) && down_.exchange(false)) Log().Infof("redis reachable again");
}

// The Asio side of one hiredis context. hiredis asks for readiness through the ev hooks and
// is told of it through redisAsyncHandleRead/Write; a wait is one-shot, so it is armed
// again for as long as hiredis wants that readiness. The object lives until hiredis calls
// cleanup (it keeps itself), and waits under way keep it until they end.
struct RedisAsyncConn::Watch : std::enable_shared_from_this<Watch> {
  Watch(asio::io_context& io, int fd, RedisCounters& c) : sd(io, fd), counters(c) {}
  redisAsyncContext* ac = nullptr;
  RedisAsyncConn* conn = nullptr;
  asio::posix::stream_descriptor sd;
  RedisCounters& counters;
  std::shared_ptr<Watch> keep;
  std::array<char, 65536> in;  // bytes read, before hiredis has them
  bool reading = false, writing = false, read_armed = false, write_armed = false;
  bool flush_posted = false, flushing = false;

  static Watch* Of(void* p) { return static_cast<Watch*>(p); }
  static void AddRead(void* p) {
    Of(p)->reading = true;
    Of(p)->ArmRead();
  }
  static void DelRead(void* p) { Of(p)->reading = false; }
  // A connected socket is nearly always writable: the commands of this turn of the loop go
  // out together when the turn's handlers have run, without asking the reactor first (which
  // costs a system call and a round of the loop per write). Only a socket found full, or
  // one still connecting, is waited on.
  static void AddWrite(void* p) {
    Watch* w = Of(p);
    w->writing = true;
    if (w->ac != nullptr && (w->ac->c.flags & REDIS_CONNECTED) != 0 && !w->flushing) return w->PostFlush();
    w->ArmWrite();
  }
  static void DelWrite(void* p) { Of(p)->writing = false; }
  // The context is being freed: its descriptor is hiredis's to close, and waits under way
  // end as cancelled.
  static void Cleanup(void* p) {
    Watch* w = Of(p);
    std::shared_ptr<Watch> self = std::move(w->keep);
    redisAsyncContext* ac = std::exchange(w->ac, nullptr);
    w->reading = w->writing = false;
    w->sd.release();
    if (w->conn) w->conn->Gone(ac);
  }

  void ArmRead() {
    if (read_armed || ac == nullptr) return;
    read_armed = true;
    sd.async_wait(asio::posix::stream_descriptor::wait_read, [w = shared_from_this()](boost::system::error_code ec) {
      w->read_armed = false;
      if (ec || w->ac == nullptr || !w->reading) return;
      w->ReadReplies();
      if (w->ac != nullptr && w->reading) w->ArmRead();
    });
  }
  // Reads what has come until the socket is drained, and hands it to hiredis's reader in
  // slices: the reader moves what it has not parsed yet to the front of its buffer after
  // every reply, so a whole pipeline fed at once is moved over and over (hiredis's own read
  // feeds 16 KiB at a time). A connection not yet made, or one that closed or failed, is
  // left to hiredis, which reads the same and acts on it.
  void ReadReplies() {
    if ((ac->c.flags & REDIS_CONNECTED) == 0) return redisAsyncHandleRead(ac);
    for (;;) {
      const ssize_t n = ::read(sd.native_handle(), in.data(), in.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return redisAsyncHandleRead(ac);
      const auto got = static_cast<size_t>(n);
      for (size_t at = 0; at < got && ac != nullptr; at += kFeedSlice) {
        redisReaderFeed(ac->c.reader, in.data() + at, std::min(kFeedSlice, got - at));
        redisProcessCallbacks(ac);  // may end the connection: then `ac` is null
      }
      // A short read drained the socket: the next arrival wakes the wait again.
      if (ac == nullptr || !reading || got < in.size()) return;
    }
  }
  void PostFlush() {
    if (flush_posted) return;
    flush_posted = true;
    asio::post(sd.get_executor(), [w = shared_from_this()] {
      w->flush_posted = false;
      if (w->ac == nullptr || !w->writing || w->write_armed) return;
      w->counters.writes.fetch_add(1, std::memory_order_relaxed);
      w->flushing = true;
      redisAsyncHandleWrite(w->ac);  // a socket found full asks again: then it is waited on
      w->flushing = false;
    });
  }
  void ArmWrite() {
    if (write_armed || ac == nullptr) return;
    write_armed = true;
    sd.async_wait(asio::posix::stream_descriptor::wait_write, [w = shared_from_this()](boost::system::error_code ec) {
      w->write_armed = false;
      if (ec || w->ac == nullptr || !w->writing) return;
      w->counters.writes.fetch_add(1, std::memory_order_relaxed);
      redisAsyncHandleWrite(w->ac);
      if (w->ac != nullptr && w->writing) w->ArmWrite();
    });
  }
};

struct RedisAsyncConn::Entry {
  RedisAsyncConn* conn;
  std::unique_ptr<RedisCommand> cmd;
  Clock::time_point deadline;
};

struct RedisAsyncConn::Held {
  std::string bytes;
  std::unique_ptr<RedisCommand> cmd;
  Clock::time_point deadline;
};

namespace {

// A command of the connection's own set-up: an error reply ends the connection with the
// server's words (the command's name only: AUTH's argument is the password).
// `passed` runs on a reply that is no error (for AUTH and SELECT: the held commands may go).
class SetUpCommand final : public RedisCommand {
 public:
  SetUpCommand(std::string name, std::function<void(const std::string&)> fail, std::function<void()> passed)
      : name_(std::move(name)), fail_(std::move(fail)), passed_(std::move(passed)) {}
  void Done(redisReply* r, bool /*sent*/) override {
    if (r != nullptr && r->type == REDIS_REPLY_ERROR) return fail_(name_ + ": " + std::string(r->str, r->len));
    if (r != nullptr && passed_) passed_();
  }

 private:
  std::string name_;
  std::function<void(const std::string&)> fail_;
  std::function<void()> passed_;
};

}  // namespace

RedisAsyncConn::RedisAsyncConn(asio::io_context& io, const RedisConnOptions& options, RedisCounters& counters,
                               RedisHealth& health)
    : io_(io), options_(options), counters_(counters), health_(health), timer_(io),
      alive_(std::make_shared<bool>(true)) {}

RedisAsyncConn::~RedisAsyncConn() {
  *alive_ = false;
  waiting_.clear();
  if (redisAsyncContext* ac = std::exchange(ac_, nullptr)) redisAsyncFree(ac);
}

void RedisAsyncConn::Fail(std::unique_ptr<RedisCommand> cmd, bool sent) {
  asio::post(io_, [c = std::move(cmd), sent]() mutable { c->Done(nullptr, sent); });
}

void RedisAsyncConn::Send(RedisArgv argv, std::unique_ptr<RedisCommand> cmd, bool force) {
  if (argv.size() > kMaxArgs) {
    // A fault of the caller, never of the input: said, so that it cannot pass unseen.
    Log().Errorf("redis: a command of %d arguments refused (at most %d)", static_cast<int64_t>(argv.size()),
                 static_cast<int64_t>(kMaxArgs));
    return Fail(std::move(cmd), false);
  }
  if (!Connect(force)) return Fail(std::move(cmd), false);
  FormatCommand(argv, format_);
  const Clock::time_point deadline = Clock::now() + options_.timeout;
  if (gates_ > 0) {
    held_.push_back({format_, std::move(cmd), deadline});
    return;
  }
  if (!Write(cmd, deadline)) Fail(std::move(cmd), false);
}

bool RedisAsyncConn::Write(std::unique_ptr<RedisCommand>& cmd, Clock::time_point deadline) {
  auto* e = new Entry{this, std::move(cmd), deadline};
  // Buffered by hiredis and written once the handlers of this turn of the loop have run, with
  // the other commands of the turn.
  if (redisAsyncFormattedCommand(ac_, &RedisAsyncConn::OnReply, e, format_.data(), format_.size()) != REDIS_OK) {
    cmd = std::move(e->cmd);
    delete e;
    return false;
  }
  counters_.commands.fetch_add(1, std::memory_order_relaxed);
  waiting_.push_back(e);
  ArmTimer();
  return true;
}

void RedisAsyncConn::SetUpAnswered() {
  if (--gates_ > 0) return;
  std::vector<Held> go;
  go.swap(held_);
  for (Held& h : go) {
    format_.swap(h.bytes);
    if (ac_ == nullptr || !Write(h.cmd, h.deadline)) Fail(std::move(h.cmd), false);
  }
}

// hiredis calls this once per command: with its reply, or with null when the context fails
// or is freed (then perhaps from inside redisAsyncFree: the command's Done is posted).
void RedisAsyncConn::OnReply(redisAsyncContext* ac, void* reply, void* privdata) {
  std::unique_ptr<Entry> e(static_cast<Entry*>(privdata));
  RedisAsyncConn* conn = e->conn;
  auto& w = conn->waiting_;
  if (!w.empty() && w.front() == e.get()) {
    w.pop_front();
  } else if (auto it = std::find(w.begin(), w.end(), e.get()); it != w.end()) {
    w.erase(it);
  }
  // A command on a connection that never came up never reached the server.
  if (reply == nullptr) return conn->Fail(std::move(e->cmd), (ac->c.flags & REDIS_CONNECTED) != 0);
  conn->backoff_ = std::chrono::milliseconds{0};
  conn->health_.Up();
  e->cmd->Done(static_cast<redisReply*>(reply), true);
}

bool RedisAsyncConn::Connect(bool force) {
  if (ac_ != nullptr) return true;
  if (!force && Clock::now() < next_attempt_) return false;
  redisAsyncContext* ac = IsUnixSocket(options_) ? redisAsyncConnectUnix(options_.host.c_str())
                                                 : redisAsyncConnect(options_.host.c_str(), options_.port);
  if (ac == nullptr || ac->err) {
    Drop(ac ? ac->errstr : "out of memory");
    if (ac) redisAsyncFree(ac);
    return false;
  }
  counters_.connects.fetch_add(1, std::memory_order_relaxed);
  ac_ = ac;
  auto watch = std::make_shared<Watch>(io_, ac->c.fd, counters_);
  watch->ac = ac;
  watch->conn = this;
  watch->keep = watch;
  ac->ev.data = watch.get();
  ac->ev.addRead = &Watch::AddRead;
  ac->ev.delRead = &Watch::DelRead;
  ac->ev.addWrite = &Watch::AddWrite;
  ac->ev.delWrite = &Watch::DelWrite;
  ac->ev.cleanup = &Watch::Cleanup;
  SetUp();
  return true;
}

// The set-up goes out ahead of the first command, in the same write.
// Scripts are not loaded here: a script call the server does not know is sent again with its
// text (see the store), so a new connection costs only what it must.
void RedisAsyncConn::SetUp() {
  auto fail = [this, alive = alive_](const std::string& why) {
    if (*alive) Drop(why);
  };
  auto passed = [this, alive = alive_] {
    if (*alive) SetUpAnswered();
  };
  auto send = [&](const std::vector<std::string_view>& argv, std::string name, bool gate) {
    Send(argv, std::make_unique<SetUpCommand>(std::move(name), fail, gate ? std::function<void()>(passed) : nullptr));
  };
  const bool auth = !options_.password.empty(), select = options_.db != 0;
  // Sent before the gates close, in this order: AUTH first, so that SELECT runs authenticated.
  if (auth) send({"AUTH", options_.password}, "AUTH", true);
  if (select) send({"SELECT", std::to_string(options_.db)}, "SELECT", true);
  gates_ = int{auth} + int{select};
  if (!options_.client_name.empty()) send({"CLIENT", "SETNAME", options_.client_name}, "CLIENT SETNAME", false);
}

// Fails every command waiting on the connection and frees it (now, or once hiredis has
// left the callback it is in). The next command makes a new one after the back-off.
void RedisAsyncConn::Drop(const std::string& why) {
  redisAsyncContext* ac = ac_;
  Lost(why);
  if (ac == nullptr) return;
  if (ac->ev.data != nullptr) static_cast<Watch*>(ac->ev.data)->conn = nullptr;
  if (!(ac->c.flags & REDIS_FREEING)) redisAsyncFree(ac);
}

// The connection is gone; the next command makes a new one after the back-off.
void RedisAsyncConn::Lost(const std::string& why) {
  health_.Down(why);
  backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
  next_attempt_ = Clock::now() + backoff_;
  waiting_.clear();
  ac_ = nullptr;
  gates_ = 0;
  // Held behind a refused or unanswered AUTH or SELECT: never sent.
  std::vector<Held> never;
  never.swap(held_);
  for (Held& h : never) Fail(std::move(h.cmd), false);
}

// hiredis is freeing a context on its own: the connection broke or could not be made. (A
// context this connection dropped itself is no longer its own by then.)
void RedisAsyncConn::Gone(redisAsyncContext* ac) {
  if (ac_ == ac) Lost(ac->errstr[0] != '\0' ? ac->errstr : "connection failed");
}

void RedisAsyncConn::ArmTimer() {
  if (timer_armed_ || waiting_.empty()) return;
  timer_armed_ = true;
  timer_.expires_at(waiting_.front()->deadline);
  timer_.async_wait([this, alive = alive_](boost::system::error_code ec) {
    if (ec || !*alive) return;
    OnTimer();
  });
}

// One timer per connection watches its oldest command: answers come in order, so when the
// oldest is within its deadline every later one is too.
void RedisAsyncConn::OnTimer() {
  timer_armed_ = false;
  if (waiting_.empty()) return;
  if (Clock::now() >= waiting_.front()->deadline) {
    counters_.timeouts.fetch_add(1, std::memory_order_relaxed);
    // A server that does not answer is not hammered with new connections: the back-off
    // grows as for a refused one, and starts over only once an answer comes.
    Drop("no answer within " + std::to_string(options_.timeout.count()) + " ms");
    return;
  }
  ArmTimer();
}

}  // namespace korvu::player
