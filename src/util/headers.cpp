/*
 * Looks up the headers that name a player, game type and token, and compares text without regard
 * to case.
 */
#include "util/headers.h"

namespace korvu::util {

std::string_view GetUid(const Headers& h) { return h.Get("uid"); }
std::string_view GetGameType(const Headers& h) { return h.Get("gt"); }
std::string_view GetToken(const Headers& h) { return h.Get("token"); }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    // Bytes outside A to Z, those above 0x7f included, must match exactly.
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

}  // namespace korvu::util
