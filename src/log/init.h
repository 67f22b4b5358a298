#pragma once

#include <memory>
#include <string>

#include "log/config.h"
#include "log/logger.h"

namespace korvu::log {

// Where caller paths are cut: the position of the last "/src/" in the working directory;
// else of the last "\src\"; else of the last "\lib\"; else the directory's length.
int CallerPathSliceIndex(const std::string& working_dir);

// Debug mode applies when the working directory does not start with '/' (Windows).
bool IsDebugMode(const std::string& working_dir);

// Builds the logger that the configuration describes, as if run from `working_dir`:
// the console sink, then the file sink, then the Kafka sink. Throws std::runtime_error
// ("connect kafka failed: ...") when the Kafka sink is on and no broker answers.
std::unique_ptr<Logger> BuildLogger(const LogConfig& config, const std::string& working_dir);

// Builds the process logger from the configuration, installs it as `Log()` and writes
// the first entry: the working directory, at info level. Throws as BuildLogger.
void InitLoggerWithConfig(const LogConfig& config);

}  // namespace korvu::log
