#pragma once

#include <cstdint>
#include <string_view>

namespace korvu::log {

// Levels from lowest to highest. Only debug to error are ever logged by the server.
enum class Level : int8_t { kDebug = -1, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// Parses a level name without regard to case. An empty text means info; any text that
// names no level means debug, so that a sink with a misspelt level writes everything.
Level getLogLevel(std::string_view text);

// Upper-case name of a level: "DEBUG", "INFO", ...
std::string_view LevelName(Level level);

}  // namespace korvu::log
