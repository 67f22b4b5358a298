// The Redis store's requests, each a chain of steps on one event loop.
#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "log/logger.h"
#include "player/redis_store.h"
#include "player/redis_store_internal.h"
#include "util/identity.h"

namespace korvu::player {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using log::Log;

namespace {

constexpr std::chrono::milliseconds kFirstPause{50};
constexpr std::chrono::milliseconds kMaxPause{2000};
// Saves whose ids a session keeps, under "w:<version>": a late save is settled by finding its
// id under the version it would have written.
constexpr uint64_t kWriteHistory = 16;

bool IsNoScript(const redisReply* r) {
  return r != nullptr && r->type == REDIS_REPLY_ERROR && std::string_view(r->str, r->len).substr(0, 8) == "NOSCRIPT";
}

}  // namespace

bool RefusedBeforeRunning(const redisReply* r) {
  if (r == nullptr || r->type != REDIS_REPLY_ERROR) return false;
  const std::string_view text(r->str, r->len);
  if (text.find(" script: ") != std::string_view::npos) return false;
  static constexpr std::string_view kBeforeRunning[] = {"OOM ",      "READONLY ", "LOADING ", "BUSY ",
                                                        "MASTERDOWN ", "NOSCRIPT ", "NOREPLICAS ", "NOPERM ",
                                                        "NOAUTH "};
  for (std::string_view code : kBeforeRunning) {
    if (text.substr(0, code.size()) == code) return true;
  }
  return false;
}

namespace {

// One script call; a server that lost its script cache gets the script's text once.
class ScriptCommand final : public RedisCommand {
 public:
  ScriptCommand(RedisAsyncConn& conn, std::string_view sha, const char* text,
                std::vector<std::string> args, std::function<void(redisReply*, bool)> then, int keys)
      : conn_(conn), sha_(sha), text_(text), args_(std::move(args)), then_(std::move(then)), keys_(keys) {}

  void Send(bool force) {
    RedisAsyncConn& conn = conn_;
    std::array<std::string_view, RedisAsyncConn::kMaxArgs + 1> argv;
    const size_t n = Argv(argv);
    conn.Send(RedisArgv(argv.data(), n), std::unique_ptr<RedisCommand>(this), force);
  }

  void Done(redisReply* r, bool sent) override {
    if (!sha_.empty() && IsNoScript(r)) {
      // Inside the connection's callback: the connection is there to send on.
      auto* again = new ScriptCommand(conn_, {}, text_, std::move(args_), std::move(then_), keys_);
      return again->Send(true);
    }
    then_(r, sent);
  }

 private:
  // The command into `argv`; its length. One argument too many still reaches Send, which
  // refuses the command as too long.
  template <size_t N>
  size_t Argv(std::array<std::string_view, N>& argv) const {
    argv[0] = sha_.empty() ? "EVAL" : "EVALSHA";
    argv[1] = sha_.empty() ? std::string_view(text_) : sha_;
    argv[2] = kKeyCounts[keys_];
    size_t n = 3;
    for (const std::string& a : args_) {
      if (n == N) break;
      argv[n++] = a;
    }
    return n;
  }

  RedisAsyncConn& conn_;
  std::string_view sha_;  // empty: send the text
  const char* text_;
  std::vector<std::string> args_;
  std::function<void(redisReply*, bool)> then_;
  int keys_;
  static constexpr const char* kKeyCounts[] = {"0", "1", "2", "3", "4"};
};


// Records a load or a sweep hands over at most, per stream: the rest come with the next.
constexpr const char* kKeptPerCall = "100";

}  // namespace

bool NextVersion(const std::string& loaded, std::string& next, std::string& drop) {
  uint64_t v = 0;
  const char* end = loaded.data() + loaded.size();
  auto [p, ec] = std::from_chars(loaded.data(), end, v);
  if (ec != std::errc() || p != end || v == UINT64_MAX) return false;
  next = std::to_string(v + 1);
  drop = v + 1 > kWriteHistory ? std::to_string(v + 1 - kWriteHistory) : std::string();
  return true;
}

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

void RedisStore::Script(RedisAsyncConn& conn, int script, std::vector<std::string> args, Then then, bool force,
                        int keys) {
  (new ScriptCommand(conn, sha_[script], kScriptText[script], std::move(args), std::move(then), keys))->Send(force);
}

// The loaded version, and this request's turn on the player: the next request of the player
// on this instance starts when the hold ends.
class RedisStore::PlayerHold final : public SessionStore::Hold {
 public:
  PlayerHold(RedisStore& store, std::string session_key, std::string loaded_version)
      : store_(store), key(std::move(session_key)), version(std::move(loaded_version)) {}
  ~PlayerHold() override { store_.queue_.Leave(key); }
  RedisStore& store_;
  const std::string key;
  std::string version;
};

struct RedisStore::LoadOp {
  std::string key, game_type, uid, token, receipt_key;
  LoadDone done;
  // What the script of the latest round said, kept until the read of the record behind it
  // answers. A round sent again (the server had lost the script) makes the read of the
  // earlier one void: that read ran before the script and may hold an older record than the
  // version.
  int round = 0;
  enum class Said { kNothing, kNone, kFound } said = Said::kNothing;
  std::string version;
  std::optional<Receipt> repeat;
  bool receipt_bad = false;  // a receipt came that this release cannot read
  // When the request began: the load's script restarts the session's expiry after this.
  Clock::time_point started = Clock::now();
  // A turn that comes at or after this is given back unused.
  Deadline deadline = kNoDeadline;
};

void RedisStore::LoadAsync(std::string_view game_type, std::string_view uid, std::string_view token,
                           std::string_view receipt_key, LoadDone done) {
  LoadOn(false, game_type, uid, token, receipt_key, done);
}

void RedisStore::LoadPartsAsync(std::string_view game_type, std::string_view uid, std::string_view token,
                                std::string_view receipt_key, Parts /*parts*/, Deadline deadline, LoadDone done) {
  LoadOn(false, game_type, uid, token, receipt_key, done, deadline);
}

void RedisStore::LoadOn(bool own, std::string_view game_type, std::string_view uid, std::string_view token,
                        std::string_view receipt_key, LoadDone done, Deadline deadline) {
  if (token.empty()) {  // an empty token matches nothing, without asking
    Loaded none;
    return done.fn(done.ctx, none);
  }
  auto op = std::make_shared<LoadOp>();
  op->key = KeyOf(game_type, uid);
  op->game_type = game_type;
  op->uid = uid;
  op->token = token;
  op->receipt_key = receipt_key;
  op->done = done;
  op->deadline = deadline;
  const bool vouched = tokens_.Matches(op->key, op->token, op->started);
  OnLoop(own, [this, op, vouched](RedisAsyncConn& conn) { vouched ? EnterQueue(conn, op) : CheckToken(conn, op); });
}

// 0. A token not vouched for is checked first, outside the player's queue: a flood of wrong
//    tokens for a known uid then never delays the player's own requests, and never makes the
//    store send the player's record.
void RedisStore::CheckToken(RedisAsyncConn& conn, const std::shared_ptr<LoadOp>& op) {
  Script(conn, kToken, {op->key, op->token}, [this, op, c = &conn](redisReply* r, bool) {
    if (r != nullptr && r->type == REDIS_REPLY_INTEGER && r->integer == 1) return EnterQueue(*c, op);
    Loaded out;
    out.result = r != nullptr && r->type == REDIS_REPLY_INTEGER ? Result::kNotFound : Result::kUnavailable;
    op->done.fn(op->done.ctx, out);
  });
}

// 1. The player's turn on this instance: now, or when the request before it is done.
void RedisStore::EnterQueue(RedisAsyncConn& conn, const std::shared_ptr<LoadOp>& op) {
  switch (queue_.Enter(op->key, conn.io(), [this, op, c = &conn] { TakeTurn(*c, op); })) {
    case PlayerQueue::Admit::kNow:
      return TakeTurn(conn, op);
    case PlayerQueue::Admit::kQueued:
      return;
    case PlayerQueue::Admit::kFull:
      break;
  }
  Log().Errorf("session busy: too many requests waiting: %s", log::Client(op->key));
  Loaded busy = Unavailable();
  op->done.fn(op->done.ctx, busy);
}

// The player's turn has come: a request whose deadline has passed meanwhile gives it back
// untouched, and its client (gone by now, or about to be) is told nothing changed.
void RedisStore::TakeTurn(RedisAsyncConn& conn, const std::shared_ptr<LoadOp>& op) {
  if (Clock::now() < op->deadline) return SendLoad(conn, op);
  queue_.Leave(op->key);
  Loaded late = Unavailable();
  op->done.fn(op->done.ctx, late);
}

// 2. One script checks the token, reads the version (and the receipt asked for) and restarts
//    the expiry; a plain HGET of the record right behind it, in the same write, reads the
//    record, so that its 1.9 KB never become a Lua string (Redis's Lua hashes every byte of
//    one). Nothing runs between the two but other clients' commands: the record read is the
//    version's or a newer one, never older, and a save on a version that is no longer the
//    latest fails its compare.
void RedisStore::SendLoad(RedisAsyncConn& conn, const std::shared_ptr<LoadOp>& op, bool text) {
  const int round = ++op->round;
  op->said = LoadOp::Said::kNothing;
  char expiry[24], grace[24];
  std::snprintf(expiry, sizeof expiry, "%" PRId64, options_.limits.idle_seconds);
  std::snprintf(grace, sizeof grace, "%" PRId64, static_cast<int64_t>(options_.record_grace.count()));
  const bool keep = KeepsRecords();
  // Records the player's earlier steps left in the stream come back in the same round trip.
  const std::string stream = keep ? StreamOf(op->key) : std::string();
  std::array<std::string_view, 10> argv = {
      text ? "EVAL" : "EVALSHA", text ? std::string_view(kScriptText[kLoad]) : std::string_view(sha_[kLoad]),
      keep ? "2" : "1", op->key, stream, op->token, expiry, op->receipt_key, grace, kKeptPerCall};
  size_t n = argv.size();
  if (!keep) {  // no stream: drop its key and the kept records' arguments
    std::copy(argv.begin() + 5, argv.begin() + 8, argv.begin() + 4);
    n -= 3;
  }
  conn.Send(RedisArgv(argv.data(), n), MakeCall([this, op, c = &conn, round](redisReply* r, bool) {
              if (round == op->round) LoadSaid(*c, op, r);
            }), text);
  conn.Send({"HGET", op->key, "rec"}, MakeCall([this, op, round](redisReply* r, bool) {
              if (round == op->round) FinishLoad(*op, r);
            }), text);
}

// 3. The script's reply: whether the token is the session's, its version and receipt.
void RedisStore::LoadSaid(RedisAsyncConn& conn, const std::shared_ptr<LoadOp>& op, redisReply* r) {
  if (IsNoScript(r)) return SendLoad(conn, op, true);
  if (r != nullptr && r->type == REDIS_REPLY_NIL) {
    op->said = LoadOp::Said::kNone;
    return;
  }
  auto is = [r](size_t i, int type) { return r->elements > i && r->element[i]->type == type; };
  if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements > 3 || !is(0, REDIS_REPLY_STRING)) return;
  op->said = LoadOp::Said::kFound;
  op->version.assign(r->element[0]->str, r->element[0]->len);
  op->repeat.reset();
  if (is(1, REDIS_REPLY_STRING)) {
    op->repeat = UnpackReceipt(op->receipt_key, std::string_view(r->element[1]->str, r->element[1]->len));
    op->receipt_bad = !op->repeat;
  }
  // Left-over records go to the journal before anything this request settles.
  if (r->elements == 3) HandOver(r->element[2], StreamOf(op->key));
}

// 4. The record read; the turn ends here unless a session was found.
void RedisStore::FinishLoad(LoadOp& op, redisReply* r) {
  Loaded out;
  out.result = Result::kUnavailable;
  if (op.said == LoadOp::Said::kNone || (op.said == LoadOp::Said::kFound && r != nullptr && r->type == REDIS_REPLY_NIL)) {
    // No session or a wrong token; or the session ended between the script and the read.
    out.result = Result::kNotFound;
  } else if (op.said == LoadOp::Said::kFound && r != nullptr && r->type == REDIS_REPLY_STRING) {
    std::optional<Session> value = DecodeSession(std::string_view(r->str, r->len));
    // A record or receipt this release cannot read, or a record stored under another key,
    // serves nobody. A sign-in between the script and the read leaves a record of another
    // token: the session is no longer this one.
    if (value && value->game_type == op.game_type && value->uid == op.uid && !op.receipt_bad &&
        !util::SecretEquals(value->token, op.token)) {
      out.result = Result::kNotFound;
    } else if (!value || value->game_type != op.game_type || value->uid != op.uid || op.receipt_bad) {
      Log().Errorf("session record unreadable: %s", log::Client(op.key));
    } else {
      out.value = std::move(*value);
      out.repeat = std::move(op.repeat);
      out.hold = std::make_unique<PlayerHold>(*this, op.key, std::move(op.version));
      out.result = Result::kOk;
      tokens_.Vouch(op.key, op.token, op.started + std::chrono::seconds(kIdleSeconds));
    }
  }
  if (out.result == Result::kNotFound) tokens_.Forget(op.key, op.token);
  if (out.result != Result::kOk) queue_.Leave(op.key);
  op.done.fn(op.done.ctx, out);
}

struct RedisStore::SaveOp {
  PlayerHold* hold = nullptr;
  std::string next, id, drop;  // the version this save writes, its id, the entry it drops
  std::string stream;          // where its record is kept ('' when none)
  ResultDone done{};
  Clock::time_point fence_deadline{};
  std::chrono::milliseconds pause{kFirstPause};
  std::unique_ptr<asio::steady_timer> timer;
};

void RedisStore::SaveAsync(Hold& hold, Session& value, const Receipt* receipt, ResultDone done,
                           std::string_view record) {
  SaveOn(false, hold, value, receipt, done, record);
}

// 1. Send the compare-and-set with a new version and an id of this write. A reply settles it.
// 2. No reply within the timeout (or a reply that does not say): the script may still run,
//    late, from the dropped connection. The fence finds out before anything is answered.
void RedisStore::SaveOn(bool own, Hold& held, Session& value, const Receipt* receipt, ResultDone done,
                        std::string_view record) {
  auto& hold = static_cast<PlayerHold&>(held);
  hold.kept = {};
  auto op = std::make_shared<SaveOp>();
  op->hold = &hold;
  op->done = done;
  if (!NextVersion(hold.version, op->next, op->drop)) {
    Log().Errorf("session version unusable: %s", hold.key);
    return done.fn(done.ctx, Result::kUnavailable, 0);
  }
  char id[40];
  std::snprintf(id, sizeof id, "%016" PRIx64 "-%" PRIu64, write_prefix_,
                writes_.fetch_add(1, std::memory_order_relaxed));
  op->id = id;
  // Built in place: a braced list would copy every text, the record among them, once more.
  const bool keep = !record.empty() && KeepsRecords();
  std::vector<std::string> args;
  args.reserve(11);
  args.emplace_back(hold.key);
  if (keep) {
    op->stream = StreamOf(hold.key);
    args.emplace_back(op->stream);
  }
  args.emplace_back(hold.version);
  args.emplace_back(op->next);
  args.emplace_back(op->id);
  args.emplace_back(EncodeSession(value));
  args.emplace_back(std::to_string(options_.limits.idle_seconds));
  args.emplace_back(op->drop);
  args.emplace_back(receipt ? receipt->key : std::string());
  args.emplace_back(receipt ? PackReceipt(*receipt) : std::string());
  if (keep) args.emplace_back(record);
  const int keys = keep ? 2 : 1;
  OnLoop(own, [this, op, keys, args = std::move(args)](RedisAsyncConn& conn) mutable {
    Script(conn, kSave, std::move(args), [this, op, c = &conn](redisReply* r, bool sent) {
      if (r != nullptr && r->type == REDIS_REPLY_INTEGER) {
        return Settle(*op, r->integer == 1 ? Result::kOk : Result::kConflict);
      }
      // Stored with its record: the entry to drop once the journal has written the record.
      if (r != nullptr && r->type == REDIS_REPLY_ARRAY && r->elements == 2 &&
          r->element[1]->type == REDIS_REPLY_STRING) {
        op->hold->kept = {op->stream, std::string(r->element[1]->str, r->element[1]->len)};
        return Settle(*op, Result::kOk);
      }
      // Never sent, or refused before it ran: nothing changed, and nothing will.
      if ((r == nullptr && !sent) || RefusedBeforeRunning(r)) {
        if (r != nullptr) Log().Errorf("session save refused by redis: %s: %s", op->hold->key, log::Client(std::string_view(r->str, r->len)));
        return Settle(*op, Result::kUnavailable);
      }
      op->fence_deadline = Clock::now() + options_.fence_timeout;
      Fence(*c, op);
    }, false, keys);
  });
}

void RedisStore::Settle(SaveOp& op, Result r) {
  // The next save of this hold expects the version this one wrote.
  if (r == Result::kOk) op.hold->version = op.next;
  op.done.fn(op.done.ctx, r, 0);
}

// Runs the fence until it answers or the fence time is spent, on a connection made afresh
// when needed, back-off or not: this request cannot answer before it knows.
void RedisStore::Fence(RedisAsyncConn& conn, const std::shared_ptr<SaveOp>& op) {
  const PlayerHold& hold = *op->hold;
  Script(
      conn, kFence, {hold.key, hold.version, op->next, op->id, op->drop},
      [this, op, c = &conn](redisReply* r, bool) {
        // No answer, or a fence Redis refused before running it: it tells nothing yet.
        if (r == nullptr || RefusedBeforeRunning(r)) return FenceAgain(*c, op);
        if (r->type == REDIS_REPLY_INTEGER) {
          switch (r->integer) {
            case 0: return Settle(*op, Result::kUnavailable);  // fenced: nothing changed, nothing will
            case 1: return Settle(*op, Result::kOk);
            case 2: return Settle(*op, Result::kConflict);
            default: break;
          }
        }
        Log().Errorf("session save unsettled: %s", op->hold->key);
        Settle(*op, Result::kUnknown);
      },
      true);
}

void RedisStore::FenceAgain(RedisAsyncConn& conn, const std::shared_ptr<SaveOp>& op) {
  if (Clock::now() + op->pause >= op->fence_deadline) {
    Log().Errorf("session save unsettled: no answer from redis: %s", op->hold->key);
    return Settle(*op, Result::kUnknown);
  }
  if (!op->timer) op->timer = std::make_unique<asio::steady_timer>(conn.io());
  op->timer->expires_after(op->pause);
  op->pause = std::min(op->pause * 2, kMaxPause);
  op->timer->async_wait([this, op, c = &conn](boost::system::error_code ec) {
    if (!ec) Fence(*c, op);
  });
}

void RedisStore::NextUidAsync(ResultDone done) { NextUidOn(false, done); }

void RedisStore::NextUidOn(bool own, ResultDone done) {
  OnLoop(own, [this, done](RedisAsyncConn& conn) {
    const int64_t skip = uid_skip_.load(std::memory_order_relaxed);
    Script(conn, kNextUid, {uid_key_, std::to_string(skip)}, [done](redisReply* r, bool) {
      if (r == nullptr || r->type != REDIS_REPLY_INTEGER) return done.fn(done.ctx, Result::kUnavailable, 0);
      done.fn(done.ctx, Result::kOk, r->integer);
    });
  });
}

void RedisStore::CreateAsync(const Session& fresh, ResultDone done) { CreateOn(false, fresh, done); }

void RedisStore::CreateOn(bool own, const Session& fresh, ResultDone done) {
  const Clock::time_point started = Clock::now();
  std::vector<std::string> args = {KeyOf(fresh.game_type, fresh.uid), fresh.token, EncodeSession(fresh),
                                   std::to_string(options_.limits.sign_in_ttl),
                                   std::to_string(options_.limits.max_sessions), live_key_};
  OnLoop(own, [this, done, started, args = std::move(args)](RedisAsyncConn& conn) mutable {
    // The key and token, for the vouch; the args move into the command.
    std::string key = args[0], token = args[1];
    Script(conn, kCreate, std::move(args), [this, done, started, key = std::move(key), token = std::move(token)](redisReply* r, bool) {
      if (r == nullptr || r->type != REDIS_REPLY_INTEGER) return done.fn(done.ctx, Result::kUnavailable, 0);
      const long long live = r->integer;
      if (live == 0) {
        // The counter is behind live sessions: later ids are taken further ahead, doubling,
        // so that a counter reset under a million players is passed in a few dozen tries.
        const int64_t skip = uid_skip_.load(std::memory_order_relaxed);
        uid_skip_.store(std::min<int64_t>(skip * 2, int64_t{1} << 30), std::memory_order_relaxed);
        return done.fn(done.ctx, Result::kTaken, 0);
      }
      uid_skip_.store(1, std::memory_order_relaxed);
      if (live > 0) tokens_.Vouch(key, token, started + std::chrono::seconds(options_.limits.sign_in_ttl));
      NoteLive(live < 0 ? -live : live);
      done.fn(done.ctx, live > 0 ? Result::kOk : Result::kFull, 0);
    });
  });
}

// Up to 1000 passed members per refresh: a backlog left by a flood is worked off over a few
// refreshes rather than in one long script. EVAL of the text: it runs at most once a second.
void RedisStore::RefreshLive(RedisAsyncConn& conn) {
  class Refresh final : public RedisCommand {
   public:
    explicit Refresh(RedisStore& s) : s_(s) {}
    void Done(redisReply* r, bool) override {
      if (r != nullptr && r->type == REDIS_REPLY_INTEGER) s_.NoteLive(r->integer);
      s_.live_refreshing_.store(false);
    }

   private:
    RedisStore& s_;
  };
  conn.Send({"EVAL", redis_scripts::kLiveCountScript, "1", live_key_, "1000"}, std::make_unique<Refresh>(*this));
}

}  // namespace korvu::player
