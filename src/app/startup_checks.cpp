/*
 * Checks the settings and game files that a start depends on and turns a problem into the text
 * that ends start-up. The checks hand back a message, with empty meaning a pass, so they can be
 * chained and the first one to fail decides the outcome. FirstFault runs that chain for
 * CheckConfiguration, while normal start-up calls the same steps itself. The market and web root
 * checks read conf::ConfigPath(), so the configuration has to be initialised before they run.
 */
#include "app/startup_checks.h"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <stdexcept>

#include "audit/journal_setup.h"
#include "conf/globals.h"
#include "http/listen_address.h"
#include "http/static_files.h"
#include "log/try_catch.h"
#include "util/path.h"

namespace korvu::app {
namespace {

void WriteAll(int fd, const std::string& text) {
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
}

// Reports only the first fault of the chain, so the order matters. A memory store leaves it at the
// Kind test, and its Redis settings are not looked at: Kind "memory" with Timeout 0 and 8 handler
// threads passes. The test for exactly one address is what lets OpenStore take Addrs[0] without
// looking.
std::string StoreSettingsFault(const conf::StoreInfo& st, int64_t handler_threads) {
  // The limits hold for both kinds; the memory store needs nothing more.
  std::string fault;
  // A handler thread runs no event loop: every Redis call and every spin it starts would
  // complete on the store's one loop thread, a funnel for the whole instance.
  const bool pooled = handler_threads > 0;
  if (st.MaxSessions < 1 || st.MaxSessions > 1000000000) fault = "KORVU.Store.MaxSessions must be 1 to 1000000000";
  else if (st.SignInTTL < 1 || st.SignInTTL > 300) fault = "KORVU.Store.SignInTTL must be 1 to 300 seconds";
  else if (st.Kind == "memory") return {};
  else if (st.Kind != "redis") fault = "KORVU.Store.Kind is \"" + st.Kind + "\"; it must be memory or redis";
  else if (st.Addrs.size() != 1) fault = "KORVU.Store.Addrs must name exactly one host:port or unix:/path";
  else if (st.Timeout < 1 || st.Timeout > 60000) fault = "KORVU.Store.Timeout must be 1 to 60000 milliseconds";
  else if (st.FenceTimeout < 1 || st.FenceTimeout > 60000) fault = "KORVU.Store.FenceTimeout must be 1 to 60000 milliseconds";
  else if (st.DB < 0) fault = "KORVU.Store.DB must not be negative";
  else if (pooled) fault = "KORVU.Server.HandlerThreads must be 0 with the redis store (handlers run on the I/O threads' own loops)";
  // The prefix goes on a real fault only, because callers read any non-empty text as a failure.
  return fault.empty() ? fault : "store settings cannot be used: " + fault;
}

// Uses the same wording as OpenAuditJournal, so a bad setting reads alike whether the check or the
// opening finds it.
std::string AuditSettingsFault(const conf::ServerConfig& korvu) {
  try {
    audit::CheckJournalSettings(korvu.Audit, korvu.Server.MaxConnections);
    return {};
  } catch (const std::runtime_error& e) {
    return std::string("audit journal cannot be opened: ") + e.what();
  }
}

// A root that cannot be served, or that would serve the configuration file (with the
// store's password) or the game files.
std::string WebRootFault(const std::string& root, const std::string& working_dir) {
  if (root.empty()) return {};
  // The exposure test comes before the folder is opened: a root can open perfectly well and still
  // contain the configuration or the game files.
  const std::string exposed =
      http::WebRootExposes(root, {conf::ConfigPath(), util::JoinPath({working_dir, "../../config/korvu"})});
  if (!exposed.empty()) {
    return "web root error: " + root + " would serve " + exposed +
           "; choose a folder that holds neither the configuration nor the game files";
  }
  try {
    // Constructing the object is the whole test. It is destroyed on return, and ServeWebRoot later
    // builds the one that serves.
    http::StaticFiles probe(root);
    return {};
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// Parses the address without binding it, so a port already in use shows up only when the server
// listens. The prefix repeats the wording of the matching listen failure in start-up.
std::string ListenFault(const std::string& address, const char* prefix) {
  try {
    http::ParseListenAddress(address);
    return {};
  } catch (const std::runtime_error& e) {
    return prefix + std::string(e.what());
  }
}

// What the check's one line says it looked at.
std::string CheckedSummary(const conf::TOLKAConfig& config, const engine::GameTables& tables,
                           const std::string& working_dir) {
  const conf::ServerConfig& k = config.KORVU;
  std::string audit = "none";
  if (!k.Audit.File.empty()) audit = "file " + k.Audit.File;
  if (!k.Audit.Kafka.Topic.empty()) audit += (k.Audit.File.empty() ? "" : " and ") + std::string("kafka topic ") + k.Audit.Kafka.Topic;
  return "configuration ok: " + conf::ConfigPath() + " (market " + k.Market + ", listen " + k.Server.Listen + ", admin " +
         (k.Admin.Listen.empty() ? "none" : k.Admin.Listen) + ", store " + k.Store.Kind + ", audit " + audit +
         ", web root " + (k.Server.WebRoot.empty() ? "none" : k.Server.WebRoot) + "); game files " +
         util::JoinPath({working_dir, "../../config/korvu"}) + " with RTP variant " + std::to_string(k.Game.Rtp) +
         " playable (sha256 " + tables.filesSha256 +
         "); redis and kafka not contacted\n";
}

// The checks in start-up's order; the first message that would end start-up, or empty.
std::string FirstFault(const conf::TOLKAConfig& config, const std::string& working_dir, engine::GameTables& tables) {
  std::string fault = ServerSettingsFault(config.KORVU.Server);
  if (fault.empty()) fault = MarketFault(config.KORVU.Market);
  // Stops before the game files are loaded, since that step reuses `fault` for its own result.
  // `tables` is passed out because the summary prints its hash.
  if (!fault.empty()) return fault;
  tables = LoadGameFiles(working_dir, config.KORVU.Game.Rtp, fault);
  if (!fault.empty()) return fault;
  return OpenedSettingsFault(config.KORVU, working_dir);
}

}  // namespace

// Unlike the other checks, this one gathers every setting out of range, so an operator can correct
// them in one go. HeaderTimeout 0 and SignInBurst 0 give the heading, then
// "KORVU.Server.HeaderTimeout is 0; it must be 1 to 86400 seconds" and a similar line for
// SignInBurst.
std::string ServerSettingsFault(const conf::ServerInfo& s) {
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
  // Milliseconds: a value under 100 is most likely seconds written in the wrong unit.
  check(s.RequestTimeout >= 100 && s.RequestTimeout <= 600000, "RequestTimeout", s.RequestTimeout,
        "100 to 600000 milliseconds");
  check(s.MaxConnections >= 1 && s.MaxConnections <= 10000000, "MaxConnections", s.MaxConnections,
        "1 to 10000000");
  check(s.MaxConnectionsPerAddress >= 1 && s.MaxConnectionsPerAddress <= 10000000, "MaxConnectionsPerAddress",
        s.MaxConnectionsPerAddress, "1 to 10000000");
  // A rate of 0 switches the limit off, yet the burst below must still be at least 1.
  check(s.SignInRate >= 0 && s.SignInRate <= 1000000, "SignInRate", s.SignInRate, "0 (no limit) to 1000000");
  check(s.SignInBurst >= 1 && s.SignInBurst <= 1000000, "SignInBurst", s.SignInBurst, "1 to 1000000");
  // Zero is accepted here, unlike for the other timeouts.
  check(s.DrainTimeout >= 0 && s.DrainTimeout <= kDay, "DrainTimeout", s.DrainTimeout, "0 to 86400 seconds");
  return faults.empty() ? faults : "server settings cannot be used:\n" + faults;
}

// A market is looked up relative to the configuration file's folder, not the working directory:
// with /etc/korvu/app.yml the base is /etc/korvu.
conf::MarketRules LoadMarketRules(const std::string& market) {
  return conf::LoadMarket(market, std::filesystem::path(conf::ConfigPath()).parent_path().string());
}

// Loads the rules and drops them, keeping just the verdict. The text ends in a newline because
// start-up writes it straight to standard error.
std::string MarketFault(const std::string& market) {
  try {
    LoadMarketRules(market);
    return {};
  } catch (const conf::MarketError& e) {
    return std::string("market settings cannot be used: ") + e.what() + "\n";
  }
}

http::ServerOptions ServerOptionsOf(const conf::ServerInfo& s) {
  http::ServerOptions o;
  o.listen = s.Listen;
  o.io_threads = static_cast<int>(s.IoThreads);
  o.handler_threads = static_cast<int>(s.HandlerThreads);
  o.header_timeout = std::chrono::seconds(s.HeaderTimeout);
  o.body_timeout = std::chrono::seconds(s.BodyTimeout);
  o.idle_timeout = std::chrono::seconds(s.IdleTimeout);
  o.request_timeout = std::chrono::milliseconds(s.RequestTimeout);
  // The range check guarantees at least 1 here; a negative value would turn into a huge size_t and
  // lift the limit.
  o.max_connections = static_cast<size_t>(s.MaxConnections);
  o.max_connections_per_address = static_cast<size_t>(s.MaxConnectionsPerAddress);
  return o;
}

engine::GameTables LoadGameFiles(const std::string& working_dir, int64_t rtp, std::string& fault) {
  const std::string dir = util::JoinPath({working_dir, engine::kGameFilesDir});
  // On failure `fault` comes back holding the reason, which is then wrapped with the setting's
  // name and value.
  if (!engine::ReelSetExists(dir, rtp, fault)) {
    fault = "KORVU.Game.Rtp is " + std::to_string(rtp) + ": " + fault + "\n";
    return {};
  }
  // Callers decide by whether `fault` is empty, so nothing from the step above may remain in it.
  fault.clear();
  engine::GameTables tables = engine::LoadGameTables(dir, engine::ReelSetFile(rtp));
  const std::vector<std::string> faults = engine::Validate(tables);
  if (faults.empty()) return tables;
  fault = "game files under " + dir + " cannot be played:\n";
  for (const std::string& f : faults) fault += "  - " + f + "\n";
  // The tables are returned even when they have faults, so a caller must look at `fault` before
  // using them.
  return tables;
}

std::string OpenedSettingsFault(const conf::ServerConfig& korvu, const std::string& working_dir) {
  std::string fault = StoreSettingsFault(korvu.Store, korvu.Server.HandlerThreads);
  if (fault.empty()) fault = AuditSettingsFault(korvu);
  if (fault.empty()) fault = WebRootFault(korvu.Server.WebRoot, working_dir);
  if (fault.empty()) fault = ListenFault(korvu.Server.Listen, "listen failed: ");
  if (fault.empty() && !korvu.Admin.Listen.empty()) fault = ListenFault(korvu.Admin.Listen, "admin listen failed: ");
  return fault;
}

int CheckConfiguration(const std::vector<std::string>& args, const char* program) {
  const std::string working_dir = util::WorkingDirectory();
  engine::GameTables tables;
  std::string fault;
  try {
    conf::InitConfig(args, program);  // exits itself on a bad command line or an unreadable file
    fault = FirstFault(conf::Config(), working_dir, tables);
  } catch (const std::exception&) {
    // A file that does not fit the record: start-up's catch routine names it the same way.
    fault = "服务执行异常" + log::ExceptionText(std::current_exception());
  }
  if (!fault.empty()) {
    // The server, market and game file messages end in a newline and those meant for the logger do
    // not, so one is added where needed. back() is valid because the text is known not to be
    // empty.
    WriteAll(STDERR_FILENO, fault.back() == '\n' ? fault : fault + "\n");
    return 1;
  }
  WriteAll(STDOUT_FILENO, CheckedSummary(conf::Config(), tables, working_dir));
  return 0;
}

}  // namespace korvu::app
