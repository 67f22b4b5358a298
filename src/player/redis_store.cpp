#include "player/redis_store.h"

#include <hiredis/hiredis.h>
#include <sys/random.h>
#include <sys/time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <future>
#include <optional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "log/logger.h"
#include "player/redis_scripts.h"
#include "player/redis_store_internal.h"

namespace korvu::player {
namespace asio = boost::asio;
using namespace redis_scripts;

namespace {

uint64_t RandomWord() {
  uint64_t v = 0;
  size_t got = 0;
  auto* bytes = reinterpret_cast<uint8_t*>(&v);
  while (got < sizeof v) {
    const ssize_t n = getrandom(bytes + got, sizeof v - got, 0);
    if (n < 0 && errno != EINTR) throw std::runtime_error("getrandom failed");
    if (n > 0) got += static_cast<size_t>(n);
  }
  return v;
}

// The value of `field` in the text of INFO ("field:value" lines); empty when absent.
std::string InfoField(std::string_view info, std::string_view field) {
  size_t at = 0;
  while (at < info.size()) {
    size_t end = info.find('\n', at);
    if (end == std::string_view::npos) end = info.size();
    std::string_view line = info.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > field.size() && line.substr(0, field.size()) == field && line[field.size()] == ':') {
      return std::string(line.substr(field.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

// One blocking look at the server before the store is used: it answers, takes the password
// and database, keeps every key it is given (an evicting Redis would drop players and their
// credit without a word), and loads the scripts, whose digests the store then names. The uid
// counter as found ("" when absent).
std::string CheckServer(const RedisConnOptions& o, const std::string& uid_key, std::array<std::string, kScripts>& sha) {
  timeval tv{static_cast<time_t>(o.timeout.count() / 1000),
             static_cast<suseconds_t>((o.timeout.count() % 1000) * 1000)};
  redisContext* ctx = IsUnixSocket(o) ? redisConnectUnixWithTimeout(o.host.c_str(), tv)
                                      : redisConnectWithTimeout(o.host.c_str(), o.port, tv);
  if (ctx == nullptr) throw std::runtime_error("out of memory");
  std::unique_ptr<redisContext, void (*)(redisContext*)> own(ctx, redisFree);
  if (ctx->err) throw std::runtime_error(ctx->errstr);
  redisSetTimeout(ctx, tv);
  auto run = [&](std::vector<std::string> args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (r == nullptr) throw std::runtime_error(ctx->errstr);
    std::unique_ptr<redisReply, void (*)(void*)> reply(r, freeReplyObject);
    // The command's name only: AUTH's argument is the password.
    if (r->type == REDIS_REPLY_ERROR) throw std::runtime_error(args[0] + ": " + std::string(r->str, r->len));
    return std::string(r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : std::string());
  };
  if (!o.password.empty()) run({"AUTH", o.password});
  if (o.db != 0) run({"SELECT", std::to_string(o.db)});
  const std::string policy = InfoField(run({"INFO", "memory"}), "maxmemory_policy");
  if (policy != "noeviction") {
    throw std::runtime_error("maxmemory-policy is " + (policy.empty() ? std::string("not reported") : policy) +
                             "; it must be noeviction: an evicting Redis drops players and their credit without a word");
  }
  for (int i = 0; i < kScripts; ++i) sha[i] = run({"SCRIPT", "LOAD", kScriptText[i]});
  return run({"GET", uid_key});
}

struct Cached {
  uint64_t store;
  RedisAsyncConn* conn;
};
thread_local std::vector<Cached> cache;
std::atomic<uint64_t> store_ids{0};

// Waits, with a deadline, for one completion of the store's own loop.
template <typename T>
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  T value{};
  void Set(T v) {
    std::lock_guard<std::mutex> lock(mu);
    value = std::move(v);
    done = true;
    cv.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [this] { return done; });
  }
};

}  // namespace

// The store's own loop, and the connections of every loop.
struct RedisStore::Core {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{asio::make_work_guard(io)};
  std::thread thread;
  std::mutex mu;
  std::map<asio::io_context*, std::unique_ptr<RedisAsyncConn>> conns;
  std::shared_ptr<int> token = std::make_shared<int>(0);  // outlived by hooks that see it gone
  LoopScope* own_scope = nullptr;
  const uint64_t id = store_ids.fetch_add(1) + 1;
};

namespace {

// "unix:" + an absolute path (a Unix socket: the fastest way to a Redis on the same host, and
// no port to share), else host:port or [IPv6]:port.
void ParseAddress(const std::string& addr, RedisConnOptions& o) {
  if (addr.rfind("unix:", 0) == 0) {
    o.host = addr.substr(5);
    o.port = 0;
    // sockaddr_un's path holds 108 bytes with its terminating zero.
    if (!IsUnixSocket(o) || o.host.size() > 107) throw std::runtime_error("address " + addr + " is not unix:/absolute/path");
    return;
  }
  const size_t colon = addr.rfind(':');
  int port = -1;
  if (colon != std::string::npos) {
    const char* end = addr.data() + addr.size();
    auto [p, ec] = std::from_chars(addr.data() + colon + 1, end, port);
    if (ec != std::errc() || p != end || port < 1 || port > 65535) port = -1;
  }
  if (port < 0 || colon == 0) throw std::runtime_error("address " + addr + " is not host:port");
  o.host = addr.substr(0, colon);
  if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') o.host = o.host.substr(1, o.host.size() - 2);
  o.port = port;
}

// The connection's name in CLIENT LIST: the instance's, with what Redis refuses in a name
// (spaces, control and non-ASCII bytes) as '_'.
std::string ClientName(std::string_view instance) {
  if (instance.empty()) return {};
  std::string name = "korvu-";
  for (char c : instance.substr(0, 64)) name += c >= '!' && c <= '~' ? c : '_';
  return name;
}

}  // namespace

RedisStore::RedisStore(RedisOptions options) : options_(std::move(options)), core_(std::make_unique<Core>()) {
  const std::string& addr = options_.addr;
  ParseAddress(addr, conn_options_);
  conn_options_.password = options_.password;
  conn_options_.db = options_.db;
  conn_options_.timeout = options_.timeout;
  conn_options_.client_name = ClientName(options_.instance);
  uid_key_ = options_.prefix + "uid";
  live_key_ = options_.prefix + "live";
  write_prefix_ = RandomWord();
  std::string counter;
  try {
    counter = CheckServer(conn_options_, uid_key_, sha_);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(addr + ": " + e.what());
  }
  log::Log().Infof("redis uid counter %s: %s", uid_key_,
                   counter.empty() ? std::string("absent: the first sign-in takes 100001") : "the last uid handed out is " + counter);
  std::promise<void> started;
  core_->thread = std::thread([this, &started] {
    LoopScope scope(core_->io);
    core_->own_scope = &scope;
    started.set_value();
    core_->io.run();
  });
  started.get_future().wait();
}

RedisStore::~RedisStore() {
  core_->guard.reset();
  core_->io.stop();
  core_->thread.join();
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->conns.clear();  // of loops that never ended; by contract none is running
}

const char* RedisStore::SaveScriptText() { return kSaveScript; }

asio::io_context& RedisStore::OwnIo() { return core_->io; }

std::string RedisStore::KeyOf(std::string_view game_type, std::string_view uid) const {
  std::string key = options_.prefix;
  key += "s:{";
  key += std::to_string(game_type.size());
  key += ':';
  key.append(game_type);
  key.append(uid);
  key += '}';
  return key;
}

// A thread's loop finds its connection in a small list of its own, without a lock; stores
// are told apart by an id never used twice.
RedisAsyncConn& RedisStore::ConnOf(LoopScope& scope) {
  for (const Cached& c : cache) {
    if (c.store == core_->id) return *c.conn;
  }
  asio::io_context* io = &scope.io();
  RedisAsyncConn* conn = nullptr;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    auto& slot = core_->conns[io];
    slot = std::make_unique<RedisAsyncConn>(*io, conn_options_, counters_, health_);
    conn = slot.get();
  }
  cache.push_back({core_->id, conn});
  scope.AtExit([this, io, token = std::weak_ptr<int>(core_->token)] {
    if (token.lock()) LoopEnded(io);
  });
  return *conn;
}

// On the ending loop's thread: its connection goes with it.
void RedisStore::LoopEnded(asio::io_context* io) {
  std::unique_ptr<RedisAsyncConn> conn;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    auto it = core_->conns.find(io);
    if (it == core_->conns.end()) return;
    conn = std::move(it->second);
    core_->conns.erase(it);
  }
  std::erase_if(cache, [this](const Cached& c) { return c.store == core_->id; });
  conn.reset();
}

void RedisStore::OnLoop(bool own, std::function<void(RedisAsyncConn&)> f) {
  LoopScope* scope = own ? nullptr : LoopScope::Current();
  if (scope != nullptr) return f(ConnOf(*scope));
  asio::post(core_->io, [this, f = std::move(f)] { f(ConnOf(*core_->own_scope)); });
}

namespace {

// The longest a blocking call waits: past every deadline the store keeps itself.
std::chrono::milliseconds BlockingLimit(const RedisOptions& o) {
  return o.timeout * 4 + o.fence_timeout + std::chrono::seconds(5);
}

// A completion that hands its result to a waiting thread; it outlives a waiter that gave up.
template <typename T>
struct Handoff {
  static std::shared_ptr<Waiter<T>>* New(std::shared_ptr<Waiter<T>> w) { return new std::shared_ptr<Waiter<T>>(w); }
  static void Loaded(void* ctx, SessionStore::Loaded& l) {
    std::unique_ptr<std::shared_ptr<Waiter<T>>> w(static_cast<std::shared_ptr<Waiter<T>>*>(ctx));
    (*w)->Set(std::move(l));
  }
  static void Result(void* ctx, SessionStore::Result r, int64_t v) {
    std::unique_ptr<std::shared_ptr<Waiter<T>>> w(static_cast<std::shared_ptr<Waiter<T>>*>(ctx));
    (*w)->Set({r, v});
  }
};

using ResultValue = std::pair<SessionStore::Result, int64_t>;

}  // namespace

SessionStore::Loaded RedisStore::Load(std::string_view game_type, std::string_view uid, std::string_view token,
                                      std::string_view receipt_key) {
  auto w = std::make_shared<Waiter<Loaded>>();
  LoadOn(true, game_type, uid, token, receipt_key, {&Handoff<Loaded>::Loaded, Handoff<Loaded>::New(w)});
  Loaded out;
  out.result = Result::kUnavailable;
  if (!w->Wait(BlockingLimit(options_))) return out;
  return std::move(w->value);
}

SessionStore::Result RedisStore::Save(Hold& hold, Session& value, const Receipt* receipt) {
  auto w = std::make_shared<Waiter<ResultValue>>();
  SaveOn(true, hold, value, receipt, {&Handoff<ResultValue>::Result, Handoff<ResultValue>::New(w)});
  if (!w->Wait(BlockingLimit(options_))) return Result::kUnknown;
  return w->value.first;
}

SessionStore::Result RedisStore::NextUid(int64_t& uid) {
  auto w = std::make_shared<Waiter<ResultValue>>();
  NextUidOn(true, {&Handoff<ResultValue>::Result, Handoff<ResultValue>::New(w)});
  if (!w->Wait(BlockingLimit(options_))) return Result::kUnavailable;
  uid = w->value.second;
  return w->value.first;
}

SessionStore::Result RedisStore::Create(const Session& fresh) {
  auto w = std::make_shared<Waiter<ResultValue>>();
  CreateOn(true, fresh, {&Handoff<ResultValue>::Result, Handoff<ResultValue>::New(w)});
  if (!w->Wait(BlockingLimit(options_))) return Result::kUnavailable;
  return w->value.first;
}

void RedisStore::NoteLive(int64_t count) {
  live_.store(count, std::memory_order_relaxed);
  live_at_ms_.store(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(),
      std::memory_order_relaxed);
}

int64_t RedisStore::LiveSessions() {
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  if (now_ms - live_at_ms_.load(std::memory_order_relaxed) >= 1000 && !live_refreshing_.exchange(true)) {
    OnLoop(true, [this](RedisAsyncConn& conn) { RefreshLive(conn); });
  }
  return live_.load(std::memory_order_relaxed);
}

}  // namespace korvu::player
