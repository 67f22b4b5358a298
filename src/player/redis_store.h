#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "player/session_store.h"

namespace korvu::player {

struct RedisOptions {
  std::string addr;      // host:port of one Redis server
  std::string password;  // empty: no AUTH. A secret: never logged
  int64_t db = 0;
  std::string prefix = "korvu:";
  std::chrono::milliseconds timeout{500};  // per command, and per connection attempt
  // How long a save whose reply is late may take to be settled (fence attempts included);
  // past it the save's outcome is reported as unknown.
  std::chrono::milliseconds fence_timeout{2000};
  int pool = 8;                            // connections
  SessionLimits limits;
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
// its own.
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
// Within one instance, requests of one player also wait for each other, so that they do not
// lose to each other. No lock is held in Redis, so an instance that stalls or dies mid-request
// blocks nobody: its later save is refused, and its outcome was never shown.
//
// A save whose reply does not come within the timeout is settled before Save returns: a fence
// script on another connection finds the save's id under the version it would write (it
// landed), or moves the version on so that the save, still in flight, can no longer land.
// Redis runs scripts one at a time, so one of the two holds. Only when the fence gets no answer
// either, for the whole fence time, is the outcome unknown.
//
// A command that does not answer within the timeout fails as kUnavailable; its connection is
// dropped and made again on a later request, no sooner than a back-off that doubles from
// 50 ms up to 2 s. The first failure and the recovery of an episode are logged once each.
class RedisStore final : public SessionStore {
 public:
  // Connects the pool. Throws std::runtime_error with the reason when the server cannot be
  // reached or refuses the password or database.
  explicit RedisStore(RedisOptions options);
  ~RedisStore() override;
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  Result NextUid(int64_t& uid) override;
  Result Create(const Session& fresh) override;
  Loaded Load(std::string_view game_type, std::string_view uid, std::string_view token,
              std::string_view receipt_key = {}) override;
  Result Save(Hold& hold, Session& value, const Receipt* receipt = nullptr) override;
  // The count in the live set, as the last sign-in saw it or as a refresh found it; a
  // refresh (one script, on the caller's thread) runs when the figure is a second old.
  int64_t LiveSessions() override;

  // The key of a session: its part after the prefix is a Redis Cluster hash tag.
  std::string KeyOf(std::string_view game_type, std::string_view uid) const;

  // The text of the save script (what EVALSHA names by its SHA-1): whoever watches the wire
  // picks out saves by that digest.
  static const char* SaveScriptText();

  static constexpr int kIdleSeconds = 300;

 private:
  struct Conn;
  class Lease;
  struct Reply;
  // A save on its way: the version it writes, its id, the history entry it drops.
  struct Pending {
    std::string next, id, drop;
  };

  Lease Acquire();
  void Release(Conn* conn);
  // Runs one script; null when the server did not answer (the connection is then dropped).
  std::unique_ptr<Reply> Script(Conn& conn, int script, const std::vector<std::string>& args);
  bool Connect(Conn& conn, std::string& error);
  // Settles a save `w` of session `key`, loaded at `loaded_version`, whose reply never came: kOk (it landed), kUnavailable (it
  // had not; the version was moved on, so it never will), kConflict (another write came
  // first), kUnknown (no answer within the fence time).
  Result Resolve(const std::string& key, const std::string& loaded_version, const Pending& w);
  void MarkDown(const std::string& error);
  // A command got no answer (timed out, or the connection broke): drops the connection,
  // which is made again after the first back-off, and marks the store down.
  void Broken(Conn& conn);
  void MarkUp();
  std::mutex& LocalLock(const std::string& key);

  RedisOptions options_;
  std::string host_;
  int port_ = 0;
  std::string uid_key_;
  // Ids of this store's writes: a random word of the process and a counter.
  uint64_t write_prefix_ = 0;
  std::atomic<uint64_t> writes_{0};

  std::vector<std::unique_ptr<Conn>> conns_;
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::vector<Conn*> idle_;

  std::atomic<bool> down_{false};
  std::array<std::mutex, 1024> local_locks_;

  // The live count (see the class comment).
  std::unique_ptr<Reply> Eval(Conn& conn, const char* script, const std::vector<std::string>& args);
  void NoteLive(int64_t count);
  std::string live_key_;
  std::atomic<int64_t> live_{0};
  std::atomic<int64_t> live_at_ms_{INT64_MIN / 2};  // steady clock; when `live_` was read
  std::mutex live_refresh_mu_;
};

}  // namespace korvu::player
