#include "app/operations.h"

#include <unistd.h>

#include <fstream>

#include "log/async_writer.h"
#include "util/metrics.h"

namespace korvu::app {
namespace {

using Family = util::Metrics::Family;

double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

http::ServerOptions AdminOptions(const std::string& listen) {
  http::ServerOptions o;
  o.listen = listen;
  o.io_threads = 1;
  o.access_log = false;
  o.count_latency = false;
  o.max_connections = 64;
  return o;
}

}  // namespace

std::string MetricsText(player::SessionStore& store, const http::Server& game_server) {
  std::vector<Family> extra;
  extra.push_back({"korvu_open_connections", "gauge", "Connections open on the game port.",
                   {{"", "", static_cast<double>(game_server.OpenConnections())}}});
  // A counter of the store's (shared by every instance when the store is Redis), never a
  // walk of the sessions; a scrape runs on the admin thread, apart from the game's.
  extra.push_back({"korvu_live_sessions", "gauge", "Signed-in players whose session is live, store-wide.",
                   {{"", "", static_cast<double>(store.LiveSessions())}}});
  Family written{"korvu_log_entries_written_total", "counter",
                 "Log entries each destination took (for Kafka: records delivered).", {}};
  Family failed{"korvu_log_entries_failed_total", "counter",
                "Log entries a destination refused (for Kafka: records that failed).", {}};
  Family dropped{"korvu_log_entries_dropped_total", "counter",
                 "Log entries dropped because a destination's queue was full.", {}};
  for (const auto& [name, c] : log::QueuedWriterCounts()) {
    const std::string label = "sink=\"" + name + "\"";
    written.samples.push_back({"", label, static_cast<double>(c.written)});
    failed.samples.push_back({"", label, static_cast<double>(c.failed)});
    dropped.samples.push_back({"", label, static_cast<double>(c.dropped)});
  }
  extra.push_back(std::move(written));
  extra.push_back(std::move(failed));
  extra.push_back(std::move(dropped));
  extra.push_back({"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", {{"", "", ResidentBytes()}}});
  return util::Metrics::Process().Exposition(extra);
}

AdminListener::AdminListener(const std::string& listen, const std::atomic<bool>& ready,
                             player::SessionStore& store, const http::Server& game_server)
    : handler_([&ready] { return ready.load(); }, [&store, &game_server] { return MetricsText(store, game_server); }),
      server_(AdminOptions(listen), handler_) {
  server_.Listen();
  thread_ = std::thread([this] { server_.Run(); });
}

AdminListener::~AdminListener() {
  server_.Stop();
  thread_.join();
}

}  // namespace korvu::app
