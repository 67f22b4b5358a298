#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "player/event_loop.h"
#include "player/player_queue.h"
#include "player/redis_async_conn.h"
#include "player/session_store.h"
#include "player/token_cache.h"

namespace korvu::player {

struct RedisOptions {
  std::string addr;      // host:port of one Redis server, or unix:/path of its Unix socket
  std::string password;  // empty: no AUTH. A secret: never logged
  int64_t db = 0;
  std::string prefix = "korvu:";
  std::chrono::milliseconds timeout{500};  // per command, and per connection attempt
  // How long a save whose reply is late may take to be settled (fence attempts included);
  // past it the save's outcome is reported as unknown.
  std::chrono::milliseconds fence_timeout{2000};
  int pool = 8;  // kept for old configurations: each event loop has one connection
  SessionLimits limits;
  // How old a kept audit record must be before a load or the sweep hands it over: younger
  // ones are still on their way through the journal of the instance that wrote them.
  std::chrono::milliseconds record_grace{5000};
  // Pause between two passes of the sweep of audit streams.
  std::chrono::milliseconds sweep_every{5000};
  // The instance's name, given to its connections (CLIENT SETNAME "korvu-<name>") so that an
  // operator sees in CLIENT LIST which instance holds which; empty: unnamed.
  std::string instance;
};

// Sessions in one Redis server, shared by every instance that points at it.
//
// Each session is one hash under prefix + "s:{" + <game type length> + ":" + <game type> +
// <uid> + "}" (the braces make the player's part a Redis Cluster hash tag: whatever else is
// ever kept for the player goes under the same tag), with the fields "tok" (the token), "ver"
// (a decimal version raised by every save), "rec" (the record of EncodeSession), "w:<ver>"
// (the id of the write that made each of the latest 16 versions), "r:<key>" (the receipt kept
// under an Idempotency-Key) and "rq" (the receipt keys, oldest first, one per line). Sign-in
// sets the key's expiry to the sign-in ttl, and every identification and save sets it to
// 300 s, so Redis drops an idle session. User ids come from INCR on prefix + "uid", a key of
// its own; sign-in stores a session only under a key that does not exist, so a counter that
// was lost or reset never hands a live player's uid to somebody else.
//
// The live sessions are counted in a sorted set, prefix + "live": its members are session
// keys, each scored with a time (milliseconds) by which its key has expired unless somebody
// extended it. Sign-in adds its key at its expiry and, before it counts, looks at members
// whose score has passed: a key that still exists (a load or save extended it) is scored
// again at its real expiry, one that does not is removed. So the set holds exactly the
// sessions that exist, give or take members not yet looked at, and its ZCARD is the live
// figure and the cap's count without anything on the load or save paths. (The set names
// keys it does not declare, which a single Redis server allows and Redis Cluster would not.)
//
// Serialisation across instances is a compare-and-set of the version inside a Lua script: a
// save succeeds only when the version is still the one this request loaded, and writes the
// next one. Versions are exact decimal integers, compared as texts in Lua and counted in C++.
// A request that lost (another instance saved in between) changes nothing and shows nothing.
// Within one instance, requests of one player take turns through a per-player queue (a
// request waits without holding a thread), so that they do not lose to each other. No lock
// is held in Redis, so an instance that stalls or dies mid-request blocks nobody: its later
// save is refused, and its outcome was never shown.
//
// No thread waits on Redis. Every event loop (see LoopScope) has a connection of its own,
// made on first use; the commands of all requests of a loop go out together, each load a
// script call with an HGET of the record behind it (its bytes stay out of Lua), each save one
// script call, one round trip each. Callers on no loop are served by a loop thread
// of the store's own. Scripts are loaded on every new connection; one the server has lost
// (SCRIPT FLUSH) is sent again as its text.
//
// A save whose reply does not come within the timeout is settled before it completes: a
// fence script on a fresh connection finds the save's id under the version it would write
// (it landed), or moves the version on so that the save, still in flight, can no longer land.
// Redis runs scripts one at a time, so one of the two holds. Only when the fence gets no
// answer either, for the whole fence time, is the outcome unknown.
//
// With KeepRecords on (the server has an audit journal), a save also appends the step's
// audit record to the player's stream, prefix + "a:{...}" under the session's hash tag, in the
// same script as the session: the record is kept exactly when the balance is. The journal
// drops the entry (ForgetRecords, one pipelined script per stream, the stream deleted once
// empty) after every destination has written it. Entries left behind (an instance that died,
// a save whose outcome stayed unknown) come back with the player's next load, in order,
// before the load completes, and from a sweep (SCAN over the streams, 100 keys a pass, every
// `sweep_every`) for players who never come back; both take only entries older than
// `record_grace`, so that they do not race the journal that wrote them.
//
// A command that does not answer within the timeout fails as kUnavailable, with every other
// command waiting on its connection; the connection is dropped and made again on a later
// request, no sooner than a back-off that doubles from 50 ms up to 2 s. The first failure and
// the recovery of an episode are logged once each.
class RedisStore final : public SessionStore {
 public:
  // Checks the server once, on the caller's thread, and learns the scripts' digests. Throws
  // std::runtime_error with the reason when the server cannot be reached or refuses the
  // password or database.
  explicit RedisStore(RedisOptions options);
  // After every loop that used the store has ended.
  ~RedisStore() override;
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  // The blocking calls wait on the store's own loop; for tools and tests, not event loops.
  Result NextUid(int64_t& uid) override;
  Result Create(const Session& fresh) override;
  Loaded Load(std::string_view game_type, std::string_view uid, std::string_view token,
              std::string_view receipt_key = {}) override;
  Result Save(Hold& hold, Session& value, const Receipt* receipt = nullptr) override;

  bool CompletesInline() const override { return false; }
  void LoadAsync(std::string_view game_type, std::string_view uid, std::string_view token,
                 std::string_view receipt_key, LoadDone done) override;
  // Of the parts, the store always loads every one; the deadline holds in the player's queue.
  void LoadPartsAsync(std::string_view game_type, std::string_view uid, std::string_view token,
                      std::string_view receipt_key, Parts parts, Deadline deadline, LoadDone done) override;
  void SaveAsync(Hold& hold, Session& value, const Receipt* receipt, ResultDone done,
                 std::string_view record = {}) override;
  void KeepRecords(KeptOutlet outlet) override;
  bool KeepsRecords() const override { return keeping_.load(std::memory_order_acquire); }
  void ForgetRecords(std::vector<KeptCopy> copies) override;
  void NextUidAsync(ResultDone done) override;
  void CreateAsync(const Session& fresh, ResultDone done) override;

  // The count in the live set, as the last sign-in saw it or as a refresh found it; when the
  // figure is a second old a refresh starts (on the store's loop) and this figure is given.
  int64_t LiveSessions() override;

  // The key of a session: its part after the prefix is a Redis Cluster hash tag.
  std::string KeyOf(std::string_view game_type, std::string_view uid) const;
  // The key of the player's audit stream, under the same hash tag.
  std::string StreamOf(std::string_view session_key) const;

  // The text of the save script (what EVALSHA names by its SHA-1): whoever watches the wire
  // picks out saves by that digest.
  static const char* SaveScriptText();

  // What the connections did, summed over the loops.
  const RedisCounters& counters() const { return counters_; }
  // Sessions whose token this instance has seen accepted (for tests).
  size_t VouchedTokens() { return tokens_.Size(); }
  bool CountTraffic(Traffic& out) const override {
    out = {counters_.commands.load(std::memory_order_relaxed), counters_.writes.load(std::memory_order_relaxed),
           counters_.timeouts.load(std::memory_order_relaxed)};
    return true;
  }

  static constexpr int kIdleSeconds = 300;

 private:
  struct Core;
  struct LoadOp;
  struct SaveOp;
  class PlayerHold;
  // What a script call did: its reply (null when none came, and then `sent` says whether the
  // command may have reached the server).
  using Then = std::function<void(redisReply* reply, bool sent)>;

  // Runs `f` with the connection of the calling thread's loop, or (`own`, or on no loop) on
  // the store's own loop.
  void OnLoop(bool own, std::function<void(RedisAsyncConn&)> f);
  RedisAsyncConn& ConnOf(LoopScope& scope);
  void LoopEnded(boost::asio::io_context* io);
  // EVALSHA of one script (EVAL of its text when the server has lost it).
  // `keys`: how many of `args` are keys.
  void Script(RedisAsyncConn& conn, int script, std::vector<std::string> args, Then then, bool force = false,
              int keys = 1);
  void LoadOn(bool own, std::string_view game_type, std::string_view uid, std::string_view token,
              std::string_view receipt_key, LoadDone done, Deadline deadline = kNoDeadline);
  // A token this instance has not seen accepted is checked outside the player's queue.
  void CheckToken(RedisAsyncConn& conn, const std::shared_ptr<LoadOp>& op);
  void EnterQueue(RedisAsyncConn& conn, const std::shared_ptr<LoadOp>& op);
  void TakeTurn(RedisAsyncConn& conn, const std::shared_ptr<LoadOp>& op);
  // `text`: EVAL of the script's text (the server lost it) rather than EVALSHA.
  void SendLoad(RedisAsyncConn& conn, const std::shared_ptr<LoadOp>& op, bool text = false);
  void LoadSaid(RedisAsyncConn& conn, const std::shared_ptr<LoadOp>& op, redisReply* r);
  void FinishLoad(LoadOp& op, redisReply* r);
  void SaveOn(bool own, Hold& hold, Session& value, const Receipt* receipt, ResultDone done,
              std::string_view record = {});
  // Hands records found left over to the outlet, in order.
  void HandOver(redisReply* pairs, const std::string& stream);
  void Sweep(RedisAsyncConn& conn);
  void SweepKeys(RedisAsyncConn& conn, redisReply* r);
  void SweepLater();
  boost::asio::io_context& OwnIo();
  void Fence(RedisAsyncConn& conn, const std::shared_ptr<SaveOp>& op);
  void FenceAgain(RedisAsyncConn& conn, const std::shared_ptr<SaveOp>& op);
  void Settle(SaveOp& op, Result r);
  void NextUidOn(bool own, ResultDone done);
  void CreateOn(bool own, const Session& fresh, ResultDone done);
  void RefreshLive(RedisAsyncConn& conn);
  void NoteLive(int64_t count);

  RedisOptions options_;
  RedisConnOptions conn_options_;
  std::string uid_key_, live_key_;
  // Ids of this store's writes: a random word of the process and a counter.
  uint64_t write_prefix_ = 0;
  std::atomic<uint64_t> writes_{0};
  std::array<std::string, 8> sha_;  // of the scripts, by RedisScriptId
  RedisCounters counters_;
  RedisHealth health_;
  PlayerQueue queue_;
  TokenCache tokens_;
  std::unique_ptr<Core> core_;

  std::atomic<int64_t> live_{0};
  std::atomic<int64_t> live_at_ms_{INT64_MIN / 2};  // steady clock; when `live_` was read
  std::atomic<bool> live_refreshing_{false};

  // How far the next sign-in moves the uid counter: 1, doubled each time a sign-in finds its
  // uid held by a live session (the counter was lost or reset), back to 1 after a sign-in.
  std::atomic<int64_t> uid_skip_{1};

  std::atomic<bool> keeping_{false};
  std::mutex outlet_mu_;  // the outlet is set and cleared while loops may be handing over
  KeptOutlet outlet_;
  std::string stream_match_;  // SCAN's pattern of the audit streams
  std::string sweep_cursor_ = "0";
  std::unique_ptr<boost::asio::steady_timer> sweep_timer_;  // on the store's own loop
};

}  // namespace korvu::player
