#include "player/redis_store.h"

#include <hiredis/hiredis.h>
#include <sys/random.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "log/logger.h"
#include "player/redis_scripts.h"
#include "util/identity.h"

namespace korvu::player {
namespace {

using Clock = std::chrono::steady_clock;
using log::Log;

constexpr std::chrono::milliseconds kFirstBackoff{50};
constexpr std::chrono::milliseconds kMaxBackoff{2000};
// Saves whose ids a session keeps, under "w:<version>": a late save is settled by finding its
// id under the version it would have written.
constexpr uint64_t kWriteHistory = 16;

enum ScriptId { kLoad, kSave, kCreate, kNextUid, kFence, kScripts };

using namespace redis_scripts;

constexpr const char* kScriptText[kScripts] = {kLoadScript, kSaveScript, kCreateScript,
                                               kNextUidScript, kFenceScript};

timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// The version a save writes after `loaded`, and the history entry it drops (the version 16
// saves back; empty while there is none): exact decimal integers, whatever their size.
// False when `loaded` is not a decimal integer below the largest one.
bool NextVersion(const std::string& loaded, std::string& next, std::string& drop) {
  uint64_t v = 0;
  const char* end = loaded.data() + loaded.size();
  auto [p, ec] = std::from_chars(loaded.data(), end, v);
  if (ec != std::errc() || p != end || v == UINT64_MAX) return false;
  next = std::to_string(v + 1);
  drop = v + 1 > kWriteHistory ? std::to_string(v + 1 - kWriteHistory) : std::string();
  return true;
}

// A receipt as stored: the request's length (4 bytes, little-endian), the request, the reply.
std::string PackReceipt(const SessionStore::Receipt& r) {
  std::string out;
  out.reserve(4 + r.request.size() + r.reply.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((r.request.size() >> (8 * i)) & 0xff);
  out += r.request;
  out += r.reply;
  return out;
}

std::optional<SessionStore::Receipt> UnpackReceipt(std::string_view key, std::string_view packed) {
  if (packed.size() < 4) return std::nullopt;
  size_t n = 0;
  for (int i = 0; i < 4; ++i) n |= size_t{static_cast<uint8_t>(packed[i])} << (8 * i);
  packed.remove_prefix(4);
  if (n > packed.size()) return std::nullopt;
  return SessionStore::Receipt{std::string(key), std::string(packed.substr(0, n)),
                               std::string(packed.substr(n))};
}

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

void RedisStore::Broken(Conn& conn) {
  const std::string error = conn.ctx->errstr;
  conn.Drop();
  conn.backoff = kFirstBackoff;
  conn.next_attempt = Clock::now() + conn.backoff;
  MarkDown(error);
}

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
  write_prefix_ = RandomWord();
  live_key_ = options_.prefix + "live";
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

const char* RedisStore::SaveScriptText() { return kSaveScript; }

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
      Broken(conn);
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
                      {key, fresh.token, EncodeSession(fresh), std::to_string(options_.limits.sign_in_ttl),
                       std::to_string(options_.limits.max_sessions), live_key_});
  if (!reply || reply->r->type != REDIS_REPLY_INTEGER) return Result::kUnavailable;
  const long long live = reply->r->integer;
  NoteLive(live < 0 ? -live : live);
  return live > 0 ? Result::kOk : Result::kFull;
}

SessionStore::Loaded RedisStore::Load(std::string_view game_type, std::string_view uid,
                                      std::string_view token, std::string_view receipt_key) {
  Loaded out;
  if (token.empty()) return out;  // an empty token matches nothing, without asking
  std::string key = KeyOf(game_type, uid);
  std::unique_lock<std::mutex> local(LocalLock(key));
  Lease lease = Acquire();
  if (!lease.get()) {
    out.result = Result::kUnavailable;
    return out;
  }
  auto reply = Script(*lease.get(), kLoad,
                      {key, std::string(token), std::to_string(kIdleSeconds), std::string(receipt_key)});
  if (!reply || (reply->r->type != REDIS_REPLY_NIL && reply->r->type != REDIS_REPLY_ARRAY)) {
    out.result = Result::kUnavailable;
    return out;
  }
  if (reply->r->type == REDIS_REPLY_NIL) return out;  // kNotFound
  const redisReply* r = reply->r;
  auto text = [r](size_t i) { return std::string_view(r->element[i]->str, r->element[i]->len); };
  if ((r->elements != 2 && r->elements != 3) || r->element[0]->type != REDIS_REPLY_STRING ||
      r->element[1]->type != REDIS_REPLY_STRING ||
      (r->elements == 3 && r->element[2]->type != REDIS_REPLY_STRING)) {
    out.result = Result::kUnavailable;
    return out;
  }
  std::optional<Session> value = DecodeSession(text(1));
  if (r->elements == 3) out.repeat = UnpackReceipt(receipt_key, text(2));
  // A record or receipt this release cannot read, or a record stored under another key,
  // serves nobody.
  if (!value || value->game_type != game_type || value->uid != uid ||
      !util::SecretEquals(value->token, token) || (r->elements == 3 && !out.repeat)) {
    Log().Errorf("session record unreadable: %s", log::Client(key));
    out.result = Result::kUnavailable;
    out.repeat.reset();
    return out;
  }
  auto hold = std::make_unique<RedisHold>(std::move(key), std::move(local));
  hold->version.assign(text(0));
  out.value = std::move(*value);
  out.hold = std::move(hold);
  out.result = Result::kOk;
  return out;
}

// 1. Send the compare-and-set with a new version and an id of this write. A reply settles it.
// 2. No reply within the timeout (or a reply that does not say): the script may still run,
//    late, from the dropped connection. Resolve finds out on a fresh one before anything is
//    answered.
SessionStore::Result RedisStore::Save(Hold& held, Session& value, const Receipt* receipt) {
  auto& hold = static_cast<RedisHold&>(held);
  Pending w;
  if (!NextVersion(hold.version, w.next, w.drop)) {
    Log().Errorf("session version unusable: %s", hold.key);
    return Result::kUnavailable;
  }
  char id[40];
  std::snprintf(id, sizeof id, "%016" PRIx64 "-%" PRIu64, write_prefix_,
                writes_.fetch_add(1, std::memory_order_relaxed));
  w.id = id;
  std::unique_ptr<Reply> reply;
  {
    Lease lease = Acquire();
    // Without a connection nothing was sent, so nothing changed.
    if (!lease.get() || lease.get()->ctx == nullptr) return Result::kUnavailable;
    reply = Script(*lease.get(), kSave,
                   {hold.key, hold.version, w.next, w.id, EncodeSession(value),
                    std::to_string(kIdleSeconds), w.drop, receipt ? receipt->key : std::string(),
                    receipt ? PackReceipt(*receipt) : std::string()});
  }
  Result result = Result::kUnknown;
  if (reply && reply->r->type == REDIS_REPLY_INTEGER) {
    result = reply->r->integer == 1 ? Result::kOk : Result::kConflict;
  } else {
    result = Resolve(hold.key, hold.version, w);
  }
  // The next save of this hold expects the version this one wrote.
  if (result == Result::kOk) hold.version = w.next;
  return result;
}

// Runs the fence until it answers or the fence time is spent; every attempt takes a
// connection of its own (made afresh when needed, back-off or not: this request cannot
// answer before it knows).
SessionStore::Result RedisStore::Resolve(const std::string& key, const std::string& loaded_version,
                                         const Pending& w) {
  const auto deadline = Clock::now() + options_.fence_timeout;
  std::chrono::milliseconds pause = kFirstBackoff;
  for (;;) {
    std::unique_ptr<Reply> reply;
    {
      Lease lease = Acquire();
      Conn* conn = lease.get();
      std::string error;
      if (conn != nullptr && conn->ctx == nullptr && !Connect(*conn, error)) MarkDown(error);
      if (conn != nullptr && conn->ctx != nullptr) {
        reply = Script(*conn, kFence, {key, loaded_version, w.next, w.id, w.drop});
      }
    }
    if (reply && reply->r->type == REDIS_REPLY_INTEGER) {
      switch (reply->r->integer) {
        case 0: return Result::kUnavailable;  // fenced: nothing changed, nothing will
        case 1: return Result::kOk;
        case 2: return Result::kConflict;
        default: break;
      }
      Log().Errorf("session save unsettled: %s", key);
      return Result::kUnknown;
    }
    const auto now = Clock::now();
    if (now + pause >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kMaxBackoff);
  }
  Log().Errorf("session save unsettled: no answer from redis: %s", key);
  return Result::kUnknown;
}

}  // namespace korvu::player

namespace korvu::player {

void RedisStore::NoteLive(int64_t count) {
  live_.store(count, std::memory_order_relaxed);
  live_at_ms_.store(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count(),
                    std::memory_order_relaxed);
}

int64_t RedisStore::LiveSessions() {
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  if (now_ms - live_at_ms_.load(std::memory_order_relaxed) < 1000) return live_.load(std::memory_order_relaxed);
  // One refresh at a time; a reader that finds one running takes the figure it has.
  std::unique_lock<std::mutex> refreshing(live_refresh_mu_, std::try_to_lock);
  if (!refreshing.owns_lock()) return live_.load(std::memory_order_relaxed);
  Lease lease = Acquire();
  if (!lease.get()) return live_.load(std::memory_order_relaxed);
  // Up to 1000 passed members per refresh: a backlog left by a flood is worked off over a
  // few refreshes rather than in one long script.
  auto reply = Eval(*lease.get(), kLiveCountScript, {live_key_, "1000"});
  if (reply && reply->r->type == REDIS_REPLY_INTEGER) NoteLive(reply->r->integer);
  return live_.load(std::memory_order_relaxed);
}

// EVAL of a script's text: for the few calls that run at most once a second, which need no
// script cache.
std::unique_ptr<RedisStore::Reply> RedisStore::Eval(Conn& conn, const char* script,
                                                    const std::vector<std::string>& args) {
  if (conn.ctx == nullptr) return nullptr;
  std::vector<std::string_view> argv = {"EVAL", script, "1"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto* r = CommandArgv(conn.ctx, argv);
  if (r == nullptr) {
    Broken(conn);
    return nullptr;
  }
  MarkUp();
  return std::make_unique<Reply>(r);
}

}  // namespace korvu::player
