#pragma once

// What the Redis store's files share. Not for use outside src/player/.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "player/redis_async_conn.h"
#include "player/redis_scripts.h"
#include "player/session_store.h"

namespace korvu::player {

enum RedisScriptId { kLoad, kSave, kCreate, kNextUid, kFence, kKept, kForget, kToken, kScripts };

inline constexpr const char* kScriptText[kScripts] = {
    redis_scripts::kLoadScript, redis_scripts::kSaveScript, redis_scripts::kCreateScript,
    redis_scripts::kNextUidScript, redis_scripts::kFenceScript, redis_scripts::kKeptScript,
    redis_scripts::kForgetScript, redis_scripts::kTokenScript};

// The version a save writes after `loaded`, and the history entry it drops (the version 16
// saves back; empty while there is none): exact decimal integers, whatever their size.
// False when `loaded` is not a decimal integer below the largest one.
bool NextVersion(const std::string& loaded, std::string& next, std::string& drop);

// Whether an error reply proves that the command never ran: Redis refused it whole, before
// running it (out of memory under noeviction, a read-only replica, a replica whose primary is
// down or that is still loading its data, another script still running, a script it does not
// know, a command the connection may not run). Every script of the store carries a shebang,
// so Redis makes these checks before a script starts. An error raised inside a running script
// names the script ("script: <sha>") and proves nothing: what it did before the error stays.
bool RefusedBeforeRunning(const redisReply* r);

// A receipt as stored: the request's length (4 bytes, little-endian), the request, the reply.
std::string PackReceipt(const SessionStore::Receipt& r);
std::optional<SessionStore::Receipt> UnpackReceipt(std::string_view key, std::string_view packed);

// A command whose answer goes to `f`: one allocation, where a std::function would add one.
template <typename F>
class Call final : public RedisCommand {
 public:
  explicit Call(F f) : f_(std::move(f)) {}
  void Done(redisReply* r, bool sent) override { f_(r, sent); }

 private:
  F f_;
};

template <typename F>
std::unique_ptr<RedisCommand> MakeCall(F f) {
  return std::make_unique<Call<F>>(std::move(f));
}

}  // namespace korvu::player
