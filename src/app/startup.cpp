#include "app/startup.h"

#include <google/protobuf/stubs/logging.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/operations.h"
#include "audit/journal_setup.h"
#include "conf/config.h"
#include "conf/globals.h"
#include "engine/engine.h"
#include "engine/game_files.h"
#include "game/api.h"
#include "http/adapters.h"
#include "http/server.h"
#include "log/async_writer.h"
#include "http/static_files.h"
#include "log/init.h"
#include "log/logger.h"
#include "log/try_catch.h"
#include "player/memory_store.h"
#include "player/redis_store.h"
#include "player/slot_table.h"
#include "util/base32.h"
#include "util/path.h"
#include "util/stacktrace.h"

namespace korvu::app {
namespace {

using log::Log;

// How long the log sinks may take to deliver what they hold when the server stops.
constexpr std::chrono::seconds kFlushTimeout{5};

// Raised by the start-up catch routine; nothing catches it, so the process ends
// abnormally and whatever supervises it restarts it.
void StartupCatch(const std::exception_ptr& e) {
  Log().Errorf("服务执行异常%v", log::ExceptionText(e));
  throw std::runtime_error("服务异常 restart");
}

// The HTTP server's settings, checked: values a server cannot run with end start-up with a
// message naming the setting (status 1) rather than hanging or aborting later.
http::ServerOptions ServerOptionsOf(const conf::ServerInfo& s) {
  std::string faults;
  auto check = [&faults](bool ok, const char* name, int64_t value, const char* range) {
    if (!ok) faults += std::string("KORVU.Server.") + name + " is " + std::to_string(value) + "; it must be " + range + "\n";
  };
  check(s.IoThreads <= 256, "IoThreads", s.IoThreads, "at most 256 (0: one per core)");
  check(s.HandlerThreads <= 4096, "HandlerThreads", s.HandlerThreads, "at most 4096 (0: none)");
  constexpr int64_t kDay = 86400;
  check(s.HeaderTimeout >= 1 && s.HeaderTimeout <= kDay, "HeaderTimeout", s.HeaderTimeout, "1 to 86400 seconds");
  check(s.BodyTimeout >= 1 && s.BodyTimeout <= kDay, "BodyTimeout", s.BodyTimeout, "1 to 86400 seconds");
  check(s.IdleTimeout >= 1 && s.IdleTimeout <= kDay, "IdleTimeout", s.IdleTimeout, "1 to 86400 seconds");
  check(s.MaxConnections >= 1 && s.MaxConnections <= 10000000, "MaxConnections", s.MaxConnections,
        "1 to 10000000");
  check(s.MaxConnectionsPerAddress >= 1 && s.MaxConnectionsPerAddress <= 10000000, "MaxConnectionsPerAddress",
        s.MaxConnectionsPerAddress, "1 to 10000000");
  check(s.SignInRate >= 0 && s.SignInRate <= 1000000, "SignInRate", s.SignInRate, "0 (no limit) to 1000000");
  check(s.SignInBurst >= 1 && s.SignInBurst <= 1000000, "SignInBurst", s.SignInBurst, "1 to 1000000");
  check(s.DrainTimeout >= 0 && s.DrainTimeout <= kDay, "DrainTimeout", s.DrainTimeout, "0 to 86400 seconds");
  if (!faults.empty()) {
    const std::string text = "server settings cannot be used:\n" + faults;
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
    std::exit(1);
  }
  http::ServerOptions o;
  o.listen = s.Listen;
  o.io_threads = static_cast<int>(s.IoThreads);
  o.handler_threads = static_cast<int>(s.HandlerThreads);
  o.header_timeout = std::chrono::seconds(s.HeaderTimeout);
  o.body_timeout = std::chrono::seconds(s.BodyTimeout);
  o.idle_timeout = std::chrono::seconds(s.IdleTimeout);
  o.max_connections = static_cast<size_t>(s.MaxConnections);
  o.max_connections_per_address = static_cast<size_t>(s.MaxConnectionsPerAddress);
  return o;
}

player::SessionLimits LimitsOf(const conf::StoreInfo& st) {
  player::SessionLimits l;
  l.max_sessions = st.MaxSessions;
  l.sign_in_ttl = st.SignInTTL;
  return l;
}

// The session store the settings name: the process's own table (memory, the default) or a
// Redis server. Settings that cannot be used, or a Redis that cannot be reached, end
// start-up with status 1.
std::unique_ptr<player::SessionStore> OpenStore(const conf::StoreInfo& st, const std::string& instance,
                                                player::SlotTable& slots) {
  // The limits hold for both kinds; the memory store needs nothing more.
  std::string fault;
  if (st.MaxSessions < 1 || st.MaxSessions > 1000000000) fault = "KORVU.Store.MaxSessions must be 1 to 1000000000";
  else if (st.SignInTTL < 1 || st.SignInTTL > 300) fault = "KORVU.Store.SignInTTL must be 1 to 300 seconds";
  else if (st.Kind == "memory") return std::make_unique<player::MemoryStore>(slots, LimitsOf(st));
  else if (st.Kind != "redis") fault = "KORVU.Store.Kind is \"" + st.Kind + "\"; it must be memory or redis";
  else if (st.Addrs.size() != 1) fault = "KORVU.Store.Addrs must name exactly one host:port or unix:/path";
  else if (st.Timeout < 1 || st.Timeout > 60000) fault = "KORVU.Store.Timeout must be 1 to 60000 milliseconds";
  else if (st.FenceTimeout < 1 || st.FenceTimeout > 60000) fault = "KORVU.Store.FenceTimeout must be 1 to 60000 milliseconds";
  else if (st.Pool < 1 || st.Pool > 1024) fault = "KORVU.Store.Pool must be 1 to 1024";
  else if (st.DB < 0) fault = "KORVU.Store.DB must not be negative";
  if (!fault.empty()) {
    Log().Errorf("store settings cannot be used: %s", fault);
    std::exit(1);
  }
  player::RedisOptions o;
  o.addr = st.Addrs[0];
  o.password = st.Password;
  o.db = st.DB;
  o.prefix = st.Prefix;
  o.timeout = std::chrono::milliseconds(st.Timeout);
  o.fence_timeout = std::chrono::milliseconds(st.FenceTimeout);
  o.pool = static_cast<int>(st.Pool);
  o.limits = LimitsOf(st);
  o.instance = instance;
  try {
    return std::make_unique<player::RedisStore>(std::move(o));
  } catch (const std::runtime_error& e) {
    Log().Errorf("connect redis failed: %s", e.what());
    std::exit(1);
  }
}

// The browser client's files beside the routes, when a web root is set. A root that cannot
// be served, or that would serve the configuration file (with the store's password) or the
// game files, ends start-up with status 1.
void ServeWebRoot(const std::string& root, const std::string& working_dir, http::Router& router) {
  if (root.empty()) return;
  const std::string exposed =
      http::WebRootExposes(root, {conf::ConfigPath(), util::JoinPath({working_dir, "../../config/korvu"})});
  if (!exposed.empty()) {
    Log().Errorf("web root error: %s would serve %s; choose a folder that holds neither the configuration nor the game files", root, exposed);
    std::exit(1);
  }
  try {
    router.ServeFiles(std::make_shared<http::StaticFiles>(root));
  } catch (const std::runtime_error& e) {
    Log().Errorf("%s", e.what());  // a configured root that cannot be served is fatal
    std::exit(1);
  }
}

// The process logger from its settings. A configured log destination that cannot be
// reached ends start-up like any other unusable setting: a clear message and status 1, not
// an abnormal end.
void StartLogger(const log::LogConfig& settings) {
  try {
    log::InitLoggerWithConfig(settings);
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
    std::exit(1);
  }
}

// The admin listener when one is set (null otherwise); an unusable address ends start-up.
std::unique_ptr<AdminListener> StartAdmin(const std::string& at, const std::atomic<bool>& ready,
                                          player::SessionStore& store, const http::Server& server,
                                          const audit::Journal* journal) {
  if (at.empty()) return nullptr;
  try {
    return std::make_unique<AdminListener>(at, ready, store, server, journal);
  } catch (const std::runtime_error& e) {
    Log().Errorf("admin listen failed: %s", e.what());
    std::exit(1);
  }
}

// The audit journal the settings ask for (null when they name no destination). Settings
// that cannot be used, or a Kafka that cannot be reached, end start-up with status 1.
std::unique_ptr<audit::Journal> OpenAuditJournal(const conf::ServerConfig& config, const engine::Engine& engine) {
  try {
    return audit::OpenJournal(config.Audit, config.Server.MaxConnections, config.Server.Name,
                              engine.Tables().filesSha256);
  } catch (const std::runtime_error& e) {
    Log().Errorf("audit journal cannot be opened: %s", e.what());
    std::exit(1);
  }
}

// The game files as start-up loads them, with the reel set of RTP variant `rtp`; a variant
// without its file, or tables the engine could not play, end the process here, before
// anything is served.
engine::GameTables LoadPlayableTables(const std::string& working_dir, int64_t rtp) {
  const std::string dir = util::JoinPath({working_dir, engine::kGameFilesDir});
  std::string text;
  if (!engine::ReelSetExists(dir, rtp, text)) {
    text = "KORVU.Game.Rtp is " + std::to_string(rtp) + ": " + text + "\n";
  } else {
    engine::GameTables tables = engine::LoadGameTables(dir, engine::ReelSetFile(rtp));
    const std::vector<std::string> faults = engine::Validate(tables);
    if (faults.empty()) return tables;
    text = "game files under " + dir + " cannot be played:\n";
    for (const std::string& f : faults) text += "  - " + f + "\n";
  }
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  std::exit(1);
}

// Which reel set is played, for the operator and the test lab: logged after the banner, which
// stays the second entry.
void LogGameFiles(int64_t rtp, const engine::GameTables& tables) {
  Log().Infof("game files: RTP variant %d, %s (SHA-256 %s); all files played SHA-256 %s", rtp,
              tables.reelSetFiles.front(), tables.reelSetSha256.front(), tables.filesSha256);
}

// After serving: every audit record written out, then every log sink flushed, each within
// a bound; what could not be delivered is said on standard error.
void DeliverAtStop(audit::Journal* journal, std::chrono::seconds journal_timeout) {
  if (journal != nullptr) {
    const std::string left = journal->Stop(journal_timeout);
    if (!left.empty()) Log().Errorf("audit journal at stop: %s", left);
  }
  std::string undelivered = Log().Flush(kFlushTimeout);
  for (log::AsyncWriter* channel : {&log::StdoutChannel(), &log::StderrChannel()}) {
    const std::string missing = channel->Flush(std::chrono::seconds(1));
    if (!missing.empty()) undelivered += (undelivered.empty() ? "" : "; ") + missing;
  }
  if (!undelivered.empty()) {
    const std::string text = "log entries not delivered at stop: " + undelivered + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
  }
}

// The signals that stop the server. They are blocked in every thread (the mask is set
// before any thread starts and is inherited) and taken by one watcher thread with sigwait,
// so that no handler runs at an arbitrary point of a request.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The first SIGTERM or SIGINT starts the graceful stop; a second one ends the process at
// once, for a drain that is stuck.
void WatchStopSignals(http::Server& server, std::chrono::seconds drain_timeout, std::atomic<bool>& ready) {
  std::thread([&server, drain_timeout, &ready] {
    const sigset_t set = StopSignals();
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    ready = false;
    Log().Infof("received SIG%s: stopping; requests already received are answered for up to %d seconds",
                sigabbrev_np(sig), static_cast<int64_t>(drain_timeout.count()));
    server.Drain(drain_timeout);
    if (sigwait(&set, &sig) != 0) return;
    static constexpr char kNow[] = "second stop signal: exiting at once\n";
    ssize_t ignored = ::write(STDERR_FILENO, kNow, sizeof kNow - 1);
    (void)ignored;
    ::_exit(1);
  }).detach();
}

// An unusable address is fatal: a server that cannot listen must not look healthy.
void ListenOrExit(http::Server& server) {
  try {
    server.Listen();
  } catch (const std::runtime_error& e) {
    Log().Errorf("listen failed: %s", e.what());
    std::exit(1);
  }
}

void Serve(const std::vector<std::string>& args, const char* program) {
  // Elapsed time is measured, not the difference of whole-second clock readings, so that a
  // start-up under a second reports 0 even across a second boundary.
  const auto start = std::chrono::steady_clock::now();
  // GameType is the compile-time constant "KORVU".
  conf::InitConfig(args, program);
  const conf::TOLKAConfig& config = conf::Config();
  http::ServerOptions options = ServerOptionsOf(config.KORVU.Server);

  // The game files print their own failures.
  const std::string working_dir = util::WorkingDirectory();
  // Every random source of the engine is keyed from the operating system, never the clock.
  const engine::Engine engine(LoadPlayableTables(working_dir, config.KORVU.Game.Rtp));

  conf::SetServerName(config.KORVU.Server.Name);
  const std::string listen = config.KORVU.Server.Listen;

  StartLogger(config.Logger);
  // Reading the binary's debug information for stack traces takes a fraction of a second;
  // do it now rather than in the first request that logs an error.
  util::CurrentStack();

  engine.InitRandom();  // the default operator's eight named streams

  player::SlotTable slots;
  const std::unique_ptr<player::SessionStore> store = OpenStore(config.KORVU.Store, config.KORVU.Server.Name, slots);
  // Every settled step goes on record when a journal is set.
  const std::unique_ptr<audit::Journal> journal = OpenAuditJournal(config.KORVU, engine);
  game::Api api(*store, engine);
  if (journal) api.SetStepSink(journal.get());
  // With a shared store, each record is kept beside its session until the journal has it.
  if (journal && !store->CompletesInline()) journal->KeepWith(*store);
  game::SignInGate sign_in_gate({static_cast<double>(config.KORVU.Server.SignInRate),
                                 static_cast<double>(config.KORVU.Server.SignInBurst)});
  api.LimitSignIns(&sign_in_gate);
  http::Router router;
  http::SetupRouter(router, api);
  ServeWebRoot(config.KORVU.Server.WebRoot, working_dir, router);

  http::Server server(options, router);
  ListenOrExit(server);
  // Ready from now until a stop begins; the admin listener, when there is one, says so.
  std::atomic<bool> ready{true};
  std::unique_ptr<AdminListener> admin = StartAdmin(config.KORVU.Admin.Listen, ready, *store, server, journal.get());
  WatchStopSignals(server, std::chrono::seconds(config.KORVU.Server.DrainTimeout), ready);
  // The banner says the server is up only once it listens.
  Log().Infof("服务器(%s)启动: %s------------------", conf::ServerName(), listen);
  WriteReadyFile(server.port(), admin ? admin->port() : 0);
  Log().Debugf("\n服务启动时间: %d秒---------",
               std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
  LogGameFiles(config.KORVU.Game.Rtp, engine.Tables());
  server.Run();
  admin.reset();

  // Stopped: the last entry, then the audit journal and every log sink delivered.
  Log().Infof("server stopped; %d connections were still open", static_cast<int64_t>(server.OpenConnections()));
  DeliverAtStop(journal.get(), std::chrono::seconds(config.KORVU.Audit.StopTimeout));
}

}  // namespace

int Main(int argc, char** argv) {
  // A reader of standard output that goes away must not end the process: writes then fail
  // with EPIPE and are reported instead.
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Decoding failures are reported by the adapters; the library's own stderr lines about
  // a client's malformed bytes would only be noise.
  google::protobuf::SetLogHandler(nullptr);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  log::TryCatch([&] { Serve(args, argc > 0 ? argv[0] : "korvu-server"); }, StartupCatch);
  return 0;
}

}  // namespace korvu::app
