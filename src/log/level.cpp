/*
 * Maps configured level names to Level values and back to upper-case names, through two separate
 * lists that must both gain an entry when a level is added.
 */
#include "log/level.h"

#include "util/headers.h"

namespace korvu::log {

Level getLogLevel(std::string_view text) {
  if (text.empty()) return Level::kInfo;
  static constexpr struct {
    std::string_view name;
    Level level;
  } kNames[] = {{"debug", Level::kDebug},   {"info", Level::kInfo},   {"warn", Level::kWarn},
                {"error", Level::kError},   {"dpanic", Level::kDPanic}, {"panic", Level::kPanic},
                {"fatal", Level::kFatal}};
  for (const auto& n : kNames) {
    if (util::EqualsIgnoreCase(text, n.name)) return n.level;
  }
  return Level::kDebug;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kDPanic: return "DPANIC";
    case Level::kPanic: return "PANIC";
    case Level::kFatal: return "FATAL";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast. Without a
  // default case, compilers can warn about a level missing above.
  return "UNKNOWN";
}

}  // namespace korvu::log
