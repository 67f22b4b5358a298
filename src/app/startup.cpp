#include "app/startup.h"

#include <google/protobuf/stubs/logging.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/operations.h"
#include "app/service_notify.h"
#include "app/startup_checks.h"
#include "audit/journal_setup.h"
#include "conf/config.h"
#include "conf/globals.h"
#include "conf/market.h"
#include "engine/engine.h"
#include "engine/game_files.h"
#include "game/api.h"
#include "game/market.h"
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

player::SessionLimits LimitsOf(const conf::StoreInfo& st, int64_t idle_seconds) {
  player::SessionLimits l;
  l.max_sessions = st.MaxSessions;
  l.sign_in_ttl = st.SignInTTL;
  l.idle_seconds = idle_seconds;
  return l;
}

// The rules of the market the settings name (checked by FirstFault, with the same message).
conf::MarketRules MarketOrExit(const std::string& market) {
  try {
    return LoadMarketRules(market);
  } catch (const conf::MarketError&) {
    // Before the logger exists: on standard error, as the server settings' faults.
    const std::string text = MarketFault(market);
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
    std::exit(1);
  }
}

// The memory store's record of the user ids it handed out: the file the settings name, else
// one beside the audit journal's file, else none. One that cannot be read ends start-up.
std::unique_ptr<player::UidFile> OpenUidFile(const conf::StoreInfo& st, const std::string& audit_file) {
  const std::string path = !st.UidFile.empty() ? st.UidFile : audit_file.empty() ? std::string() : audit_file + ".uid";
  if (path.empty()) return nullptr;
  try {
    auto file = std::make_unique<player::UidFile>(path);
    Log().Infof("user ids: kept in %s", path);
    return file;
  } catch (const std::runtime_error& e) {
    Log().Errorf("store settings cannot be used: KORVU.Store.UidFile: %s", e.what());
    std::exit(1);
  }
}

// The session store the settings name (checked by OpenedSettingsFault): the process's own
// table (memory, the default) or a Redis server. A Redis that cannot be reached ends
// start-up with status 1.
std::unique_ptr<player::SessionStore> OpenStore(const conf::StoreInfo& st, const std::string& instance,
                                                const std::string& audit_file, player::SlotTable& slots,
                                                int64_t idle_seconds) {
  if (st.Kind == "memory") {
    return std::make_unique<player::MemoryStore>(slots, LimitsOf(st, idle_seconds), OpenUidFile(st, audit_file));
  }
  player::RedisOptions o;
  o.addr = st.Addrs[0];
  o.password = st.Password;
  o.db = st.DB;
  o.prefix = st.Prefix;
  o.timeout = std::chrono::milliseconds(st.Timeout);
  o.fence_timeout = std::chrono::milliseconds(st.FenceTimeout);
  o.pool = static_cast<int>(st.Pool);
  o.limits = LimitsOf(st, idle_seconds);
  o.instance = instance;
  try {
    return std::make_unique<player::RedisStore>(std::move(o));
  } catch (const std::runtime_error& e) {
    Log().Errorf("connect redis failed: %s", e.what());
    std::exit(1);
  }
}

// The browser client's files beside the routes, when a web root is set (checked by
// OpenedSettingsFault). A root that cannot be opened any more ends start-up with status 1.
void ServeWebRoot(const std::string& root, http::Router& router) {
  if (root.empty()) return;
  try {
    router.ServeFiles(std::make_shared<http::StaticFiles>(root));
  } catch (const std::runtime_error& e) {
    Log().Errorf("%s", e.what());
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

// A fault found before the logger exists ends start-up on standard error.
void ExitOnEarlyFault(const std::string& fault) {
  if (fault.empty()) return;
  ssize_t ignored = ::write(STDERR_FILENO, fault.data(), fault.size());
  (void)ignored;
  std::exit(1);
}

// A fault found once the logger exists is logged and ends start-up.
void ExitOnLoggedFault(const std::string& fault) {
  if (fault.empty()) return;
  Log().Errorf("%s", fault);
  std::exit(1);
}

// Every settled step goes on record when a journal is set. With a shared store, each record
// is kept beside its session until the journal has it.
void RecordSteps(game::Api& api, audit::Journal* journal, player::SessionStore& store) {
  if (journal == nullptr) return;
  api.SetStepSink(journal);
  if (!store.CompletesInline()) journal->KeepWith(store);
}

// The game files as start-up loads them, with the reel set of RTP variant `rtp`; a variant
// without its file, or tables the engine could not play, end the process here, before
// anything is served.
engine::GameTables LoadPlayableTables(const std::string& working_dir, int64_t rtp) {
  std::string fault;
  engine::GameTables tables = LoadGameFiles(working_dir, rtp, fault);
  ExitOnEarlyFault(fault);
  return tables;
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
    NotifyStopping();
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
  ExitOnEarlyFault(ServerSettingsFault(config.KORVU.Server));
  http::ServerOptions options = ServerOptionsOf(config.KORVU.Server);
  const conf::MarketRules market = MarketOrExit(config.KORVU.Market);

  // The game files print their own failures.
  const std::string working_dir = util::WorkingDirectory();
  // Every random source of the engine is keyed from the operating system, never the clock.
  const engine::Engine engine(LoadPlayableTables(working_dir, config.KORVU.Game.Rtp));

  conf::SetServerName(config.KORVU.Server.Name);
  const std::string listen = config.KORVU.Server.Listen;

  StartLogger(config.Logger);
  // What is opened below is checked before anything is: a bad setting is found before a
  // Redis or a Kafka is contacted.
  ExitOnLoggedFault(OpenedSettingsFault(config.KORVU, working_dir));
  // Reading the binary's debug information for stack traces takes a fraction of a second;
  // do it now rather than in the first request that logs an error.
  util::CurrentStack();

  engine.InitRandom();  // the default operator's eight named streams

  player::SlotTable slots;
  // The journal first: the memory store keeps its uid file beside the journal's file, whose
  // own faults are the ones to report. It is closed before the store (end of Serve).
  std::unique_ptr<audit::Journal> journal = OpenAuditJournal(config.KORVU, engine);
  const std::unique_ptr<player::SessionStore> store =
      OpenStore(config.KORVU.Store, config.KORVU.Server.Name, config.KORVU.Audit.File, slots, market.IdleTimeoutS);
  game::Api api(*store, engine);
  api.SetMarket(market, game::RtpOfReelSet(engine::ReelSetFile(config.KORVU.Game.Rtp)));
  RecordSteps(api, journal.get(), *store);
  game::SignInGate sign_in_gate({static_cast<double>(config.KORVU.Server.SignInRate),
                                 static_cast<double>(config.KORVU.Server.SignInBurst)});
  api.LimitSignIns(&sign_in_gate);
  http::Router router;
  http::SetupRouter(router, api);
  ServeWebRoot(config.KORVU.Server.WebRoot, router);

  http::Server server(options, router);
  ListenOrExit(server);
  // Ready from now until a stop begins; the admin listener, when there is one, says so.
  std::atomic<bool> ready{true};
  std::unique_ptr<AdminListener> admin = StartAdmin(config.KORVU.Admin.Listen, ready, *store, server, journal.get());
  WatchStopSignals(server, std::chrono::seconds(config.KORVU.Server.DrainTimeout), ready);
  // The banner says the server is up only once it listens.
  Log().Infof("服务器(%s)启动: %s------------------", conf::ServerName(), listen);
  WriteReadyFile(server.port(), admin ? admin->port() : 0);
  NotifyReady("serving on " + listen);
  Log().Debugf("\n服务启动时间: %d秒---------",
               std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
  LogGameFiles(config.KORVU.Game.Rtp, engine.Tables());
  server.Run();
  admin.reset();

  // Stopped: the last entry, then the audit journal and every log sink delivered.
  Log().Infof("server stopped; %d connections were still open", static_cast<int64_t>(server.OpenConnections()));
  DeliverAtStop(journal.get(), std::chrono::seconds(config.KORVU.Audit.StopTimeout));
  journal.reset();  // it may hold records kept with the store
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
  const char* program = argc > 0 ? argv[0] : "korvu-server";
  // --check, anywhere on the line, checks what start-up would read and stops there; the
  // other arguments name the configuration as they do for serving.
  if (const auto check = std::find(args.begin(), args.end(), "--check"); check != args.end()) {
    args.erase(check);
    return CheckConfiguration(args, program);
  }
  log::TryCatch([&] { Serve(args, program); }, StartupCatch);
  return 0;
}

}  // namespace korvu::app
