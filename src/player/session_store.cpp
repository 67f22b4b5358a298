/*
 * Maps each store result to a string literal, so callers never free the text.
 */
#include "player/session_store.h"

namespace korvu::player {

const char* SessionStore::Name(Result r) {
  switch (r) {
    case Result::kOk: return "ok";
    case Result::kNotFound: return "not found";
    case Result::kUnavailable: return "unavailable";
    case Result::kConflict: return "conflict";
    case Result::kUnknown: return "unknown";
    case Result::kFull: return "full";
    case Result::kTaken: return "taken";
  }
  // Reached only by a value that is no enumerator, since every Result returns above.
  return "?";
}

}  // namespace korvu::player
