#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "player/session.h"

namespace korvu::player {

// Where sessions live between requests. A handler's work on one player is
//   Load -> (plan, play, settle on the value) -> Save
// and the store guarantees that two requests of one player never both settle from the same
// loaded state: the second either waits for the first (one process) or finds its Save
// refused (kConflict) and must not show its outcome.
class SessionStore {
 public:
  enum class Result {
    kOk,
    kNotFound,     // no session of that key holds that token (or it has idled out)
    kUnavailable,  // the store did not answer in time; nothing was changed
    kConflict,     // another request saved first; nothing was changed
  };

  // One request's hold on one loaded session; the store's lock or version travels in it.
  class Hold {
   public:
    virtual ~Hold() = default;
  };

  struct Loaded {
    Result result = Result::kNotFound;
    Session value;
    std::unique_ptr<Hold> hold;  // set exactly when result is kOk
  };

  virtual ~SessionStore() = default;

  // The next user id (the first is 100001); ids are never handed out twice.
  virtual Result NextUid(int64_t& uid) = 0;
  // Sign-in: stores `fresh` under its (game type, uid), replacing whatever was there.
  virtual Result Create(const Session& fresh) = 0;
  // Identification: the session of (game type, uid) when its token equals `token` (an empty
  // token matches nothing); counts as activity. Anything else changes nothing.
  virtual Loaded Load(std::string_view game_type, std::string_view uid,
                      std::string_view token) = 0;
  // Stores the settled value of a loaded session; the hold stays valid for further Saves.
  virtual Result Save(Hold& hold, Session& value) = 0;

  // A short name of the result for log lines.
  static const char* Name(Result r);
};

}  // namespace korvu::player
