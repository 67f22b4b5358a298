// The Redis store's audit streams: records kept beside the sessions until the journal has
// written them, dropped after, and handed back when left over.
#include <hiredis/hiredis.h>

#include <algorithm>
#include <utility>

#include "log/logger.h"
#include "player/redis_store.h"
#include "player/redis_store_internal.h"

namespace korvu::player {
namespace asio = boost::asio;
using log::Log;

namespace {

// Keys SCAN looks at per pass, and the pause between passes of one walk over the keys and
// between two walks.
constexpr const char* kSweepKeys = "1000";
constexpr std::chrono::milliseconds kSweepStep{50};

// SCAN's pattern for `prefix` taken literally.
std::string Literal(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string RedisStore::StreamOf(std::string_view session_key) const {
  // prefix + "s:{...}" becomes prefix + "a:{...}": the same hash tag.
  std::string key(session_key);
  key[options_.prefix.size()] = 'a';
  return key;
}

void RedisStore::KeepRecords(KeptOutlet outlet) {
  const bool on = static_cast<bool>(outlet);
  {
    std::lock_guard<std::mutex> lock(outlet_mu_);
    outlet_ = std::move(outlet);
    stream_match_ = Literal(options_.prefix) + "a:{*";
  }
  const bool was = keeping_.exchange(on, std::memory_order_acq_rel);
  if (on && !was) OnLoop(true, [this](RedisAsyncConn& conn) { Sweep(conn); });
}

void RedisStore::HandOver(redisReply* pairs, const std::string& stream) {
  if (pairs == nullptr || pairs->type != REDIS_REPLY_ARRAY) return;
  std::lock_guard<std::mutex> lock(outlet_mu_);
  if (!outlet_) return;
  for (size_t i = 0; i + 1 < pairs->elements; i += 2) {
    const redisReply* id = pairs->element[i];
    const redisReply* line = pairs->element[i + 1];
    if (id->type != REDIS_REPLY_STRING || line->type != REDIS_REPLY_STRING) continue;
    outlet_(std::string(line->str, line->len), {stream, std::string(id->str, id->len)});
  }
}

// Entry ids one forget script carries: the command's other arguments are EVALSHA, the
// script, the key count and the stream.
constexpr size_t kIdsPerForget = RedisAsyncConn::kMaxArgs - 4;

// Pipelined scripts per stream, each with up to kIdsPerForget ids (a player who pipelines
// spins, or a sweep after a kill, leaves many in one batch): the entries go, and the stream
// with its last one.
void RedisStore::ForgetRecords(std::vector<KeptCopy> copies) {
  if (copies.empty()) return;
  OnLoop(true, [this, copies = std::move(copies)](RedisAsyncConn& conn) mutable {
    std::stable_sort(copies.begin(), copies.end(), [](const KeptCopy& a, const KeptCopy& b) { return a.key < b.key; });
    for (size_t i = 0; i < copies.size();) {
      std::vector<std::string> args = {copies[i].key};
      size_t j = i;
      for (; j < copies.size() && copies[j].key == copies[i].key && j - i < kIdsPerForget; ++j) {
        args.push_back(std::move(copies[j].id));
      }
      Script(conn, kForget, std::move(args), [](redisReply* r, bool) {
        // Not dropped: handed over again later, and read as a repeat.
        if (r == nullptr || r->type == REDIS_REPLY_ERROR) Log().Warnf("audit stream: written records not dropped");
      });
      i = j;
    }
  });
}

// 1. SCAN one step over the audit streams (on the store's own loop).
// 2. Each stream found hands over its records older than the grace.
// 3. The next step after a short pause, or, once the walk is done, after `sweep_every`.
void RedisStore::Sweep(RedisAsyncConn& conn) {
  if (!KeepsRecords()) return;
  std::string match;
  {
    std::lock_guard<std::mutex> lock(outlet_mu_);
    match = stream_match_;
  }
  conn.Send({"SCAN", sweep_cursor_, "MATCH", match, "COUNT", kSweepKeys},
            MakeCall([this, c = &conn](redisReply* r, bool) { SweepKeys(*c, r); }));
}

void RedisStore::SweepKeys(RedisAsyncConn& conn, redisReply* r) {
  const bool ok = r != nullptr && r->type == REDIS_REPLY_ARRAY && r->elements == 2 &&
                  r->element[0]->type == REDIS_REPLY_STRING && r->element[1]->type == REDIS_REPLY_ARRAY;
  if (!ok) {
    sweep_cursor_ = "0";
    return SweepLater();
  }
  sweep_cursor_.assign(r->element[0]->str, r->element[0]->len);
  const redisReply* keys = r->element[1];
  for (size_t i = 0; i < keys->elements; ++i) {
    if (keys->element[i]->type != REDIS_REPLY_STRING) continue;
    std::string key(keys->element[i]->str, keys->element[i]->len);
    Script(conn, kKept, {key, std::to_string(options_.record_grace.count()), "100"},
           [this, key](redisReply* kept, bool) { HandOver(kept, key); });
  }
  SweepLater();
}

void RedisStore::SweepLater() {
  if (!KeepsRecords()) return;
  if (!sweep_timer_) sweep_timer_ = std::make_unique<asio::steady_timer>(OwnIo());
  sweep_timer_->expires_after(sweep_cursor_ == "0" ? options_.sweep_every : kSweepStep);
  sweep_timer_->async_wait([this](boost::system::error_code ec) {
    if (!ec) OnLoop(true, [this](RedisAsyncConn& conn) { Sweep(conn); });
  });
}

}  // namespace korvu::player
