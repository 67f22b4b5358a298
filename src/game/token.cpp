#include "game/token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace korvu::game {

std::string NewToken() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  uint8_t bytes[kTokenDigits];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<size_t>(n);
  }
  std::string token(kTokenDigits, '0');
  // Each byte gives one digit from its low five bits: 256 is a multiple of 32, so every
  // digit is uniform.
  for (size_t i = 0; i < kTokenDigits; ++i) token[i] = kDigits[bytes[i] & 31];
  return token;
}

}  // namespace korvu::game
