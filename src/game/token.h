#pragma once

#include <string>

namespace korvu::game {

// Length of a session token in base-32 digits: 25 digits carry 125 random bits.
inline constexpr size_t kTokenDigits = 25;

// A new session token: kTokenDigits digits of 0-9a-v from the operating system's
// cryptographic random source. Tokens are unguessable and never depend on the clock, so
// knowing when a player signed in does not let anyone take over the session.
// Throws std::runtime_error if the random source fails (it does not on Linux).
std::string NewToken();

}  // namespace korvu::game
