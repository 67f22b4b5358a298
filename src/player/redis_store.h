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
  int pool = 8;                            // connections
  SessionLimits limits;
};

// Sessions in one Redis server, shared by every instance that points at it.
//
// Each session is a hash under prefix + "s:" + <game type length> + ":" + <game type> +
// <uid>, with the fields "tok" (the token), "ver" (a version raised by every save) and "rec"
// (the record of EncodeSession). Sign-in sets the key's expiry to the sign-in ttl, and every
// identification and save sets it to 300 s, so Redis drops an idle session. User ids come
// from INCR on prefix + "uid".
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
// save succeeds only when the version is still the one this request loaded, and raises it.
// A request that lost (another instance saved in between) changes nothing and shows nothing.
// Within one instance, requests of one player also wait for each other, so that they do not
// lose to each other. No lock is held in Redis, so an instance that stalls or dies mid-request
// blocks nobody: its later save is refused, and its outcome was never shown.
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
  Loaded Load(std::string_view game_type, std::string_view uid, std::string_view token) override;
  Result Save(Hold& hold, Session& value) override;
  // The count in the live set, as the last sign-in saw it or as a refresh found it; a
  // refresh (one script, on the caller's thread) runs when the figure is a second old.
  int64_t LiveSessions() override;

  // The key of a session.
  std::string KeyOf(std::string_view game_type, std::string_view uid) const;

  static constexpr int kIdleSeconds = 300;

 private:
  struct Conn;
  class Lease;
  struct Reply;

  Lease Acquire();
  void Release(Conn* conn);
  // Runs one script; null when the server did not answer (the connection is then dropped).
  std::unique_ptr<Reply> Script(Conn& conn, int script, const std::vector<std::string>& args);
  bool Connect(Conn& conn, std::string& error);
  void MarkDown(const std::string& error);
  void MarkUp();
  std::mutex& LocalLock(const std::string& key);

  RedisOptions options_;
  std::string host_;
  int port_ = 0;
  std::string uid_key_;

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
