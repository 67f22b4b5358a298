#include "log/init.h"

#include "log/console.h"
#include "util/path.h"

namespace korvu::log {

int CallerPathSliceIndex(const std::string& wd) {
  for (const char* needle : {"/src/", "\\src\\", "\\lib\\"}) {
    size_t pos = wd.rfind(needle);
    if (pos != std::string::npos) return static_cast<int>(pos);
  }
  return static_cast<int>(wd.size());
}

bool IsDebugMode(const std::string& wd) { return wd.empty() || wd.front() != '/'; }

std::unique_ptr<Logger> BuildLogger(const LogConfig& config, const std::string& wd) {
  std::vector<Sink> sinks;

  // Console. Debug mode only knows the two standard streams and colours the level.
  Sink console;
  console.min_level = getLogLevel(config.Level);
  if (IsDebugMode(wd)) {
    console.encoder = EncoderKind::kDebug;
    console.writer = NewConsoleWriter(config.Stdout == "stderr" ? "stderr" : "stdout");
  } else {
    console.encoder = EncoderKind::kPlain;
    console.writer = NewConsoleWriter(config.Stdout);
  }
  sinks.push_back(std::move(console));

  return std::make_unique<Logger>(std::move(sinks), CallerPathSliceIndex(wd));
}

void InitLoggerWithConfig(const LogConfig& config) {
  const std::string wd = util::WorkingDirectory();
  SetLog(BuildLogger(config, wd));
  Log().Infof(Msg(wd));
}

}  // namespace korvu::log
