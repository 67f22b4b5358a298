/*
 * Checks the form of identity fields and compares secrets.
 */
#include "util/identity.h"

namespace korvu::util {

bool IdentityFieldValid(std::string_view v) {
  if (v.size() > kMaxIdentityBytes) return false;
  for (const char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e) return false;
  }
  return true;
}

bool SecretEquals(std::string_view presented, std::string_view stored) {
  if (presented.empty() || presented.size() != stored.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < presented.size(); ++i) {
    // Differences gather in `diff` with no early exit, so for equal lengths the time depends only
    // on the length.
    diff |= static_cast<unsigned char>(presented[i] ^ stored[i]);
  }
  return diff == 0;
}

}  // namespace korvu::util
