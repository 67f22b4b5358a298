#include "app/startup.h"

#include <google/protobuf/stubs/logging.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "conf/config.h"
#include "conf/globals.h"
#include "engine/engine.h"
#include "engine/game_files.h"
#include "game/api.h"
#include "http/adapters.h"
#include "http/server.h"
#include "log/init.h"
#include "log/logger.h"
#include "log/try_catch.h"
#include "player/slot_table.h"
#include "util/base32.h"
#include "util/path.h"
#include "util/stacktrace.h"

namespace korvu::app {
namespace {

using log::Log;

// Handler threads when a Kafka sink is on and the configuration sets none: enough that
// requests waiting for the brokers do not hold up the others.
constexpr int kBlockingSinkHandlerThreads = 64;

// Raised by the start-up catch routine; nothing catches it, so the process ends
// abnormally and whatever supervises it restarts it.
void StartupCatch(const std::exception_ptr& e) {
  Log().Errorf("服务执行异常%v", log::ExceptionText(e));
  throw std::runtime_error("服务异常 restart");
}

void Serve(const std::vector<std::string>& args, const char* program) {
  // Elapsed time is measured, not the difference of whole-second clock readings, so that a
  // start-up under a second reports 0 even across a second boundary.
  const auto start = std::chrono::steady_clock::now();
  // GameType is the compile-time constant "KORVU".
  conf::InitConfig(args, program);
  const conf::TOLKAConfig& config = conf::Config();

  // The game files print their own failures; tables the engine could not play end the
  // process here, before anything is served.
  const std::string working_dir = util::WorkingDirectory();
  engine::GameTables tables = engine::Init(working_dir);
  if (const std::vector<std::string> faults = engine::Validate(tables); !faults.empty()) {
    std::string text = "game files under " + util::JoinPath({working_dir, "../../config/korvu"}) +
                       " cannot be played:\n";
    for (const std::string& f : faults) text += "  - " + f + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
    std::exit(1);
  }
  // Every random source of the engine is keyed from the operating system, never the clock.
  const engine::Engine engine(std::move(tables));

  conf::SetServerName(config.KORVU.Server.Name);
  const std::string listen = config.KORVU.Server.Listen;

  log::InitLoggerWithConfig(config.Logger);
  // Reading the binary's debug information for stack traces takes a fraction of a second;
  // do it now rather than in the first request that logs an error.
  util::CurrentStack();

  engine.InitRandom();  // the default operator's eight named streams

  player::SlotTable slots;
  game::Api api(slots, engine);
  http::Router router;
  http::SetupRouter(router, api);

  Log().Infof("服务器(%s)启动: %s------------------", conf::ServerName(), listen);
  Log().Debugf("\n服务启动时间: %d秒---------",
               std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());

  http::ServerOptions options;
  options.listen = listen;
  options.io_threads = static_cast<int>(config.KORVU.Server.IoThreads);
  options.handler_threads = static_cast<int>(config.KORVU.Server.HandlerThreads);
  if (options.handler_threads <= 0 && config.Logger.LogKafkaConfig.Enable) {
    options.handler_threads = kBlockingSinkHandlerThreads;
  }
  http::Server server(options, router);
  try {
    server.Listen();
  } catch (const std::runtime_error& e) {
    // An unusable address is fatal: a server that cannot listen must not look healthy.
    Log().Errorf("listen failed: %s", e.what());
    std::exit(1);
  }
  server.Run();
}

}  // namespace

int Main(int argc, char** argv) {
  // Decoding failures are reported by the adapters; the library's own stderr lines about
  // a client's malformed bytes would only be noise.
  google::protobuf::SetLogHandler(nullptr);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  log::TryCatch([&] { Serve(args, argc > 0 ? argv[0] : "korvu-server"); }, StartupCatch);
  return 0;
}

}  // namespace korvu::app
