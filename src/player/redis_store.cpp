#include "player/redis_store.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <charconv>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "log/logger.h"
#include "util/identity.h"

namespace korvu::player {
namespace {

using Clock = std::chrono::steady_clock;
using log::Log;

constexpr std::chrono::milliseconds kFirstBackoff{50};
constexpr std::chrono::milliseconds kMaxBackoff{2000};

enum ScriptId { kLoad, kSave, kCreate, kNextUid, kScripts };

// KEYS[1] session key; ARGV token, expiry. The session's version and record when the token
// is its own (the expiry then restarts), nil otherwise.
constexpr const char* kLoadScript = R"lua(
local v = redis.call('HMGET', KEYS[1], 'tok', 'ver', 'rec')
if not v[1] or v[1] ~= ARGV[1] then return false end
redis.call('EXPIRE', KEYS[1], ARGV[2])
return {v[2], v[3]}
)lua";

// KEYS[1] session key; ARGV the version loaded, the new record, expiry. 1 when the version
// was still the one loaded (it is raised and the record replaced), 0 otherwise.
constexpr const char* kSaveScript = R"lua(
local ver = redis.call('HGET', KEYS[1], 'ver')
if not ver or ver ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'ver', tostring(tonumber(ver) + 1), 'rec', ARGV[2])
redis.call('EXPIRE', KEYS[1], ARGV[3])
return 1
)lua";

// KEYS[1] session key; ARGV token, record, expiry. Replaces the session; the version goes on
// from whatever the key held, so no earlier load can save over the new session.
constexpr const char* kCreateScript = R"lua(
local ver = tonumber(redis.call('HGET', KEYS[1], 'ver') or '0') + 1
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'tok', ARGV[1], 'ver', tostring(ver), 'rec', ARGV[2])
redis.call('EXPIRE', KEYS[1], ARGV[3])
return 1
)lua";

// KEYS[1] the uid counter. The first id handed out is 100001.
constexpr const char* kNextUidScript = R"lua(
redis.call('SET', KEYS[1], '100000', 'NX')
return redis.call('INCR', KEYS[1])
)lua";

constexpr const char* kScriptText[kScripts] = {kLoadScript, kSaveScript, kCreateScript,
                                               kNextUidScript};

timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

}  // namespace

struct RedisStore::Reply {
  explicit Reply(redisReply* reply) : r(reply) {}
  ~Reply() { freeReplyObject(r); }
  redisReply* r;
};

struct RedisStore::Conn {
  redisContext* ctx = nullptr;
  Clock::time_point next_attempt{};
  std::chrono::milliseconds backoff{0};
  std::array<std::string, kScripts> sha;
  void Drop() {
    if (ctx) redisFree(ctx);
    ctx = nullptr;
  }
};

// One pooled connection, returned to the pool when the lease ends.
class RedisStore::Lease {
 public:
  Lease(RedisStore* store, Conn* conn) : store_(store), conn_(conn) {}
  Lease(Lease&& o) noexcept : store_(o.store_), conn_(std::exchange(o.conn_, nullptr)) {}
  ~Lease() {
    if (conn_) store_->Release(conn_);
  }
  Conn* get() const { return conn_; }

 private:
  RedisStore* store_;
  Conn* conn_;
};

namespace {

// The loaded version, and this instance's lock on the player for the request's work.
class RedisHold final : public SessionStore::Hold {
 public:
  RedisHold(std::string session_key, std::unique_lock<std::mutex> player_lock)
      : key(std::move(session_key)), local(std::move(player_lock)) {}
  std::string key;
  std::string version;
  std::unique_lock<std::mutex> local;
};

// One command, its arguments binary-safe; null when the connection failed or timed out.
redisReply* CommandArgv(redisContext* ctx, const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const std::string_view a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return static_cast<redisReply*>(redisCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data()));
}

}  // namespace

RedisStore::RedisStore(RedisOptions options) : options_(std::move(options)) {
  const std::string& addr = options_.addr;
  const size_t colon = addr.rfind(':');
  int port = -1;
  if (colon != std::string::npos) {
    const char* end = addr.data() + addr.size();
    auto [p, ec] = std::from_chars(addr.data() + colon + 1, end, port);
    if (ec != std::errc() || p != end || port < 1 || port > 65535) port = -1;
  }
  if (port < 0 || colon == 0) throw std::runtime_error("address " + addr + " is not host:port");
  host_ = addr.substr(0, colon);
  if (host_.size() > 2 && host_.front() == '[' && host_.back() == ']') {
    host_ = host_.substr(1, host_.size() - 2);
  }
  port_ = port;
  uid_key_ = options_.prefix + "uid";
  if (options_.pool < 1) options_.pool = 1;
  for (int i = 0; i < options_.pool; ++i) {
    auto conn = std::make_unique<Conn>();
    std::string error;
    if (!Connect(*conn, error)) throw std::runtime_error(addr + ": " + error);
    idle_.push_back(conn.get());
    conns_.push_back(std::move(conn));
  }
}

RedisStore::~RedisStore() {
  for (auto& c : conns_) c->Drop();
}

std::string RedisStore::KeyOf(std::string_view game_type, std::string_view uid) const {
  std::string key = options_.prefix;
  key += "s:";
  key += std::to_string(game_type.size());
  key += ':';
  key.append(game_type);
  key.append(uid);
  return key;
}

bool RedisStore::Connect(Conn& conn, std::string& error) {
  conn.Drop();
  const timeval tv = ToTimeval(options_.timeout);
  conn.ctx = redisConnectWithTimeout(host_.c_str(), port_, tv);
  if (conn.ctx == nullptr) {
    error = "out of memory";
    return false;
  }
  if (conn.ctx->err) {
    error = conn.ctx->errstr;
    conn.Drop();
    return false;
  }
  redisSetTimeout(conn.ctx, tv);
  // Each setup command in turn; an error reply ends the attempt with the server's words.
  auto run = [&](std::vector<std::string> args, redisReply** keep = nullptr) {
    auto* r = CommandArgv(conn.ctx, {args.begin(), args.end()});
    if (r == nullptr) {
      error = conn.ctx->errstr;
      return false;
    }
    if (r->type == REDIS_REPLY_ERROR) {
      // The command's name only: AUTH's argument is the password.
      error = args[0] + ": " + std::string(r->str, r->len);
      freeReplyObject(r);
      return false;
    }
    if (keep) {
      *keep = r;
    } else {
      freeReplyObject(r);
    }
    return true;
  };
  bool ok = true;
  if (!options_.password.empty()) ok = run({"AUTH", options_.password});
  if (ok && options_.db != 0) ok = run({"SELECT", std::to_string(options_.db)});
  for (int i = 0; ok && i < kScripts; ++i) {
    redisReply* r = nullptr;
    ok = run({"SCRIPT", "LOAD", kScriptText[i]}, &r);
    if (ok) {
      conn.sha[i].assign(r->str, r->len);
      freeReplyObject(r);
    }
  }
  if (!ok) conn.Drop();
  return ok;
}

void RedisStore::MarkDown(const std::string& error) {
  if (!down_.exchange(true)) Log().Errorf("redis unreachable: %s", error);
}

void RedisStore::MarkUp() {
  if (down_.load(std::memory_order_relaxed) && down_.exchange(false)) {
    Log().Infof("redis reachable again");
  }
}

RedisStore::Lease RedisStore::Acquire() {
  std::unique_lock<std::mutex> lock(pool_mu_);
  if (!pool_cv_.wait_for(lock, options_.timeout, [this] { return !idle_.empty(); })) {
    return Lease(this, nullptr);
  }
  Conn* conn = idle_.back();
  idle_.pop_back();
  lock.unlock();
  Lease lease(this, conn);
  if (conn->ctx) return lease;
  // A dropped connection is made again once its back-off has passed; until then the
  // request fails at once rather than waiting on a server that just failed.
  const auto now = Clock::now();
  if (now < conn->next_attempt) return lease;
  std::string error;
  if (Connect(*conn, error)) {
    conn->backoff = std::chrono::milliseconds{0};
    MarkUp();
  } else {
    conn->backoff = conn->backoff.count() == 0 ? kFirstBackoff : std::min(conn->backoff * 2, kMaxBackoff);
    conn->next_attempt = now + conn->backoff;
    MarkDown(error);
  }
  return lease;
}

void RedisStore::Release(Conn* conn) {
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    idle_.push_back(conn);
  }
  pool_cv_.notify_one();
}

std::unique_ptr<RedisStore::Reply> RedisStore::Script(Conn& conn, int script,
                                                      const std::vector<std::string>& args) {
  if (conn.ctx == nullptr) return nullptr;
  // EVALSHA sha 1 key args...; a server that lost its script cache (a restart) gets the text.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string_view> argv = {pass == 0 ? "EVALSHA" : "EVAL",
                                          pass == 0 ? std::string_view(conn.sha[script])
                                                    : std::string_view(kScriptText[script]),
                                          "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto* r = CommandArgv(conn.ctx, argv);
    if (r == nullptr) {
      // Timed out or the connection broke: what the command did is unknown to this
      // request, which therefore shows nothing; the connection is made again later.
      const std::string error = conn.ctx->errstr;
      conn.Drop();
      conn.backoff = kFirstBackoff;
      conn.next_attempt = Clock::now() + conn.backoff;
      MarkDown(error);
      return nullptr;
    }
    auto reply = std::make_unique<Reply>(r);
    if (r->type == REDIS_REPLY_ERROR && pass == 0 &&
        std::string_view(r->str, r->len).substr(0, 8) == "NOSCRIPT") {
      continue;
    }
    MarkUp();
    return reply;
  }
  return nullptr;
}

std::mutex& RedisStore::LocalLock(const std::string& key) {
  return local_locks_[std::hash<std::string>{}(key) % local_locks_.size()];
}

SessionStore::Result RedisStore::NextUid(int64_t& uid) {
  Lease lease = Acquire();
  if (!lease.get()) return Result::kUnavailable;
  auto reply = Script(*lease.get(), kNextUid, {uid_key_});
  if (!reply || reply->r->type != REDIS_REPLY_INTEGER) return Result::kUnavailable;
  uid = reply->r->integer;
  return Result::kOk;
}

SessionStore::Result RedisStore::Create(const Session& fresh) {
  const std::string key = KeyOf(fresh.game_type, fresh.uid);
  std::lock_guard<std::mutex> local(LocalLock(key));
  Lease lease = Acquire();
  if (!lease.get()) return Result::kUnavailable;
  auto reply = Script(*lease.get(), kCreate,
                      {key, fresh.token, EncodeSession(fresh), std::to_string(kIdleSeconds)});
  if (!reply || reply->r->type != REDIS_REPLY_INTEGER) return Result::kUnavailable;
  return Result::kOk;
}

SessionStore::Loaded RedisStore::Load(std::string_view game_type, std::string_view uid,
                                      std::string_view token) {
  Loaded out;
  if (token.empty()) return out;  // an empty token matches nothing, without asking
  std::string key = KeyOf(game_type, uid);
  std::unique_lock<std::mutex> local(LocalLock(key));
  Lease lease = Acquire();
  if (!lease.get()) {
    out.result = Result::kUnavailable;
    return out;
  }
  auto reply = Script(*lease.get(), kLoad, {key, std::string(token), std::to_string(kIdleSeconds)});
  if (!reply || (reply->r->type != REDIS_REPLY_NIL && reply->r->type != REDIS_REPLY_ARRAY)) {
    out.result = Result::kUnavailable;
    return out;
  }
  if (reply->r->type == REDIS_REPLY_NIL) return out;  // kNotFound
  const redisReply* r = reply->r;
  if (r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
      r->element[1]->type != REDIS_REPLY_STRING) {
    out.result = Result::kUnavailable;
    return out;
  }
  std::optional<Session> value =
      DecodeSession(std::string_view(r->element[1]->str, r->element[1]->len));
  // A record this release cannot read, or one stored under another key, serves nobody.
  if (!value || value->game_type != game_type || value->uid != uid ||
      !util::SecretEquals(value->token, token)) {
    Log().Errorf("session record unreadable: %s", log::Client(key));
    out.result = Result::kUnavailable;
    return out;
  }
  auto hold = std::make_unique<RedisHold>(std::move(key), std::move(local));
  hold->version.assign(r->element[0]->str, r->element[0]->len);
  out.value = std::move(*value);
  out.hold = std::move(hold);
  out.result = Result::kOk;
  return out;
}

SessionStore::Result RedisStore::Save(Hold& held, Session& value) {
  auto& hold = static_cast<RedisHold&>(held);
  Lease lease = Acquire();
  if (!lease.get()) return Result::kUnavailable;
  auto reply = Script(*lease.get(), kSave,
                      {hold.key, hold.version, EncodeSession(value), std::to_string(kIdleSeconds)});
  if (!reply || reply->r->type != REDIS_REPLY_INTEGER) return Result::kUnavailable;
  if (reply->r->integer != 1) return Result::kConflict;
  // The next save of this hold expects the version this one wrote.
  int64_t v = 0;
  std::from_chars(hold.version.data(), hold.version.data() + hold.version.size(), v);
  hold.version = std::to_string(v + 1);
  return Result::kOk;
}

}  // namespace korvu::player
