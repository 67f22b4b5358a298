/*
 * Builds the text a metrics scrape returns, serves it on an admin port of its own, and tells a
 * supervisor when the process listens. A scrape runs on the admin listener's thread: its handler
 * calls MetricsText, which turns the current counts of the servers, store, log writers and journal
 * into families and hands them to the process-wide metrics for printing. Nothing is cached between
 * scrapes. The listener borrows the objects it reports on, so they must outlive it.
 */
#include "app/operations.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "conf/config.h"
#include "engine/game_files.h"
#include "log/async_writer.h"
#include "log/logger.h"
#include "util/metrics.h"

namespace korvu::app {
namespace {

using Family = util::Metrics::Family;

// The second field of statm is the resident size in pages, so 2560 pages of 4096 bytes give
// 10485760. If the file cannot be read the result is 0, not an error.
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The admin port answers probes and scrapes: short requests from a few addresses. Its
// limits are its own and small, so that idle or slow connections cannot hold it, and it
// has room for many more connections than one address may hold, so that a prober from
// another address always finds room.
http::ServerOptions AdminOptions(const std::string& listen) {
  http::ServerOptions o;
  o.listen = listen;
  o.io_threads = 1;
  o.access_log = false;
  o.count_latency = false;
  o.header_timeout = std::chrono::seconds(2);
  o.body_timeout = std::chrono::seconds(2);
  o.idle_timeout = std::chrono::seconds(5);
  // At 16 connections per address, it takes 16 addresses at their full limit to use up 256.
  o.max_connections = 256;
  o.max_connections_per_address = 16;
  return o;
}

void AddRefused(Family& f, const char* listener, const http::RefusedConnections& r) {
  // The prefix stops after `reason=` so that each sample adds its own quoted value, giving for
  // example listener="game",reason="connection_limit".
  const std::string l = std::string("listener=\"") + listener + "\",reason=";
  f.samples.push_back({"", l + "\"connection_limit\"", static_cast<double>(r.connection_limit)});
  f.samples.push_back({"", l + "\"address_limit\"", static_cast<double>(r.address_limit)});
}

// The audit journal: lines taken, lines waiting and written per destination, failed writes,
// and the rounds refused because a destination was behind.
void AddJournal(std::vector<Family>& extra, const audit::Journal& journal) {
  // One call supplies every figure below, so the totals and the lanes come from the same set of
  // counts.
  const audit::JournalCounts c = journal.Counts();
  extra.push_back({"korvu_audit_appended_total", "counter", "Audit records taken from settled steps.",
                   {{"", "", static_cast<double>(c.appended)}}});
  extra.push_back({"korvu_audit_refusals_total", "counter",
                   "New rounds refused because an audit destination was behind or failing.",
                   {{"", "", static_cast<double>(c.refusals)}}});
  // These four families are filled side by side, one sample per lane in each, because a family
  // must hold all its destinations before it is added to the list.
  Family queued{"korvu_audit_queued", "gauge", "Audit records waiting for each destination.", {}};
  Family written{"korvu_audit_written_total", "counter", "Audit records each destination took.", {}};
  Family failures{"korvu_audit_write_failures_total", "counter",
                  "Failed writes to each audit destination (every one is retried).", {}};
  Family failing{"korvu_audit_failing", "gauge", "1 while the last write to a destination failed.", {}};
  for (const audit::LaneCounts& lane : c.lanes) {
    const std::string label = "destination=\"" + lane.name + "\"";
    queued.samples.push_back({"", label, static_cast<double>(lane.queued)});
    written.samples.push_back({"", label, static_cast<double>(lane.written)});
    failures.samples.push_back({"", label, static_cast<double>(lane.failures)});
    failing.samples.push_back({"", label, lane.failing ? 1.0 : 0.0});
  }
  // The loop goes over pointers because a braced list of the families themselves would hold
  // copies. The four locals are moved from here and must not be used afterwards.
  for (Family* f : {&queued, &written, &failures, &failing}) extra.push_back(std::move(*f));
}

}  // namespace

std::string MetricsText(player::SessionStore& store, const http::Server& game_server,
                        const http::Server* admin_server, const audit::Journal* journal) {
  std::vector<Family> extra;
  extra.push_back({"korvu_open_connections", "gauge", "Connections open on the game port.",
                   {{"", "", static_cast<double>(game_server.OpenConnections())}}});
  // Both listeners report into this one family and are told apart by label; without an admin
  // server only the game samples appear.
  Family refused{"korvu_connections_refused_total", "counter",
                 "Connections closed as soon as they were accepted, by listener and by the limit that refused them.", {}};
  AddRefused(refused, "game", game_server.Refused());
  if (admin_server) AddRefused(refused, "admin", admin_server->Refused());
  extra.push_back(std::move(refused));
  // A counter of the store's (shared by every instance when the store is Redis), never a
  // walk of the sessions; a scrape runs on the admin thread, apart from the game's.
  extra.push_back({"korvu_live_sessions", "gauge", "Signed-in players whose session is live, store-wide.",
                   {{"", "", static_cast<double>(store.LiveSessions())}}});
  // A store that returns false here has no traffic to report, and its three families are then left
  // out rather than shown as zero.
  if (player::SessionStore::Traffic t; store.CountTraffic(t)) {
    extra.push_back({"korvu_store_commands_total", "counter", "Commands sent to the session store's server.",
                     {{"", "", static_cast<double>(t.commands)}}});
    extra.push_back({"korvu_store_writes_total", "counter",
                     "Writes to the session store's connections; commands sent together share one.",
                     {{"", "", static_cast<double>(t.writes)}}});
    extra.push_back({"korvu_store_timeouts_total", "counter",
                     "Store connections dropped because a command got no answer within its deadline.",
                     {{"", "", static_cast<double>(t.timeouts)}}});
  }
  Family written{"korvu_log_entries_written_total", "counter",
                 "Log entries each destination took (for Kafka: records delivered).", {}};
  Family failed{"korvu_log_entries_failed_total", "counter",
                "Log entries a destination refused (for Kafka: records that failed).", {}};
  Family dropped{"korvu_log_entries_dropped_total", "counter",
                 "Log entries dropped because a destination's queue was full.", {}};
  // Each queued writer adds one sample to all three families, so a sink's written, failed and
  // dropped counts carry the same label and can be compared.
  for (const auto& [name, c] : log::QueuedWriterCounts()) {
    const std::string label = "sink=\"" + name + "\"";
    written.samples.push_back({"", label, static_cast<double>(c.written)});
    failed.samples.push_back({"", label, static_cast<double>(c.failed)});
    dropped.samples.push_back({"", label, static_cast<double>(c.dropped)});
  }
  extra.push_back(std::move(written));
  extra.push_back(std::move(failed));
  extra.push_back(std::move(dropped));
  if (journal != nullptr) AddJournal(extra, *journal);
  // The variant is the sample's value and its reel-set file name is the label, both derived from
  // the same configured number.
  const int64_t rtp = conf::Config().KORVU.Game.Rtp;
  extra.push_back({"korvu_game_rtp_percent", "gauge",
                   "The RTP variant played (KORVU.Game.Rtp), in percent; file: its reel-set file.",
                   {{"", "file=\"" + engine::ReelSetFile(rtp) + "\"", static_cast<double>(rtp)}}});
  extra.push_back({"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", {{"", "", ResidentBytes()}}});
  return util::Metrics::Process().Exposition(extra);
}

// The metrics callback takes the address of server_ before that member is constructed. This works
// because the callback runs only when a request arrives, after Run has started. handler_ must stay
// declared before server_, which is built on it. The flag, store and game server are held by
// reference, the journal as a pointer that may be null.
AdminListener::AdminListener(const std::string& listen, const std::atomic<bool>& ready,
                             player::SessionStore& store, const http::Server& game_server,
                             const audit::Journal* journal)
    : handler_([&ready] { return ready.load(); },
               [this, &store, &game_server, journal] { return MetricsText(store, game_server, &server_, journal); }),
      server_(AdminOptions(listen), handler_) {
  // Listening happens on the caller's thread, so a failure to bind reaches the caller as an
  // exception; thrown inside the new thread it would end the process. It also means port() can be
  // read as soon as the constructor returns.
  server_.Listen();
  thread_ = std::thread([this] { server_.Run(); });
}

AdminListener::~AdminListener() {
  // Stop must come before join, since the thread ends only when Run returns. The join in turn must
  // finish before the members are destroyed, because the thread uses server_ and handler_.
  server_.Stop();
  thread_.join();
}

// Does nothing when the variable is unset or empty. Call it once the ports are bound, since the
// numbers are written as given: process 4321 on ports 8080 and 9090 writes "4321 8080 9090".
void WriteReadyFile(uint16_t game_port, uint16_t admin_port) {
  const char* path = std::getenv("KORVU_READY_FILE");
  if (path == nullptr || *path == '\0') return;
  const std::string target(path);
  // The temporary file sits beside the target, so the rename stays within one directory and
  // replaces the target in a single step.
  const std::string temporary = target + ".tmp";
  const std::string text = std::to_string(::getpid()) + " " + std::to_string(game_port) + " " +
                           std::to_string(admin_port) + "\n";
  std::FILE* f = std::fopen(temporary.c_str(), "w");
  bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // too: buffered bytes may reach the disk only here, so a full disk can first show up at this
  // point.
  if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  // Only a completely written and closed file is renamed; after a failure an earlier target keeps
  // its old content.
  if (ok) ok = std::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) log::Log().Warnf("ready file %s could not be written", target);
}

}  // namespace korvu::app
