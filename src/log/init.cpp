#include "log/init.h"

#include "log/async_writer.h"
#include "log/console.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include "log/kafka_sink.h"
#include "log/rotating_file.h"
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

  // The rotating file; it opens the file at the first entry, so a bad path shows up as
  // write errors rather than ending start-up.
  // Each behind a bounded queue of its own: a full disk or unreachable brokers delay
  // only that sink's thread, never a request.
  if (config.LogFileConfig.Enable) {
    sinks.push_back(Sink{getLogLevel(config.LogFileConfig.Level), EncoderKind::kPlain,
                         std::make_unique<AsyncWriter>("file", std::make_unique<RotatingFileWriter>(config.LogFileConfig),
                                                       true, kQueuedSinkBytes, ReportOnStderr)});
  }

  // An unreachable broker list ends start-up here.
  if (config.LogKafkaConfig.Enable) {
    sinks.push_back(Sink{getLogLevel(config.LogKafkaConfig.Level), EncoderKind::kPlain,
                         std::make_unique<AsyncWriter>("kafka", ConnectLogKafka(config.LogKafkaConfig), false,
                                                       kQueuedSinkBytes, ReportOnStderr)});
  }

  int64_t similar = config.SimilarPerSecond == 0 ? kDefaultSimilarPerSecond : config.SimilarPerSecond;
  similar = std::clamp<int64_t>(similar, 0, 1000000);  // below 0: no limit
  return std::make_unique<Logger>(std::move(sinks), CallerPathSliceIndex(wd), 2, static_cast<uint32_t>(similar));
}

namespace {

// Entries wait in queues; a process that ends through exit() or an uncaught exception
// (a start-up failure, say) first gives them a moment to leave.
void FlushQueues() {
  Log().Flush(std::chrono::seconds(2));
  StdoutChannel().Flush(std::chrono::seconds(1));
  StderrChannel().Flush(std::chrono::seconds(1));
}

void InstallExitFlush() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(FlushQueues);
    static const std::terminate_handler previous = std::set_terminate([] {
      FlushQueues();
      if (previous) previous();
      std::abort();
    });
  });
}

}  // namespace

void InitLoggerWithConfig(const LogConfig& config) {
  const std::string wd = util::WorkingDirectory();
  InstallExitFlush();
  SetLog(BuildLogger(config, wd));
  Log().Infof(Msg(wd));
}

}  // namespace korvu::log
