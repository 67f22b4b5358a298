#pragma once

#include <cstddef>
#include <string_view>

namespace korvu::util {

// The longest user id, game type or token a client may present.
inline constexpr size_t kMaxIdentityBytes = 64;

// Whether a user id, game type or token may be used to find a session: at most
// kMaxIdentityBytes bytes, each printable ASCII (0x20 to 0x7e). Anything else could never
// have been issued, so it is refused before it is stored, logged or echoed anywhere.
bool IdentityFieldValid(std::string_view v);

// Whether two texts are equal, in time that does not depend on where they differ. An empty
// text equals nothing, not even another empty text: a missing token never matches.
bool SecretEquals(std::string_view presented, std::string_view stored);

}  // namespace korvu::util
