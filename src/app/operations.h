#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "audit/journal.h"
#include "http/admin.h"
#include "http/server.h"
#include "player/session_store.h"

namespace korvu::app {

// The process's state at a scrape, beside the counters: open connections, connections
// refused at accept (by the game port and, when given, the admin port), live sessions,
// what the log destinations took, failed and dropped, the audit journal's queues, writes and
// refusals (when there is a journal), and resident memory.
std::string MetricsText(player::SessionStore& store, const http::Server& game_server,
                        const http::Server* admin_server = nullptr, const audit::Journal* journal = nullptr);

// The admin listener on its own event loop and thread. `ready` is read by /readyz.
// When the environment names a file in KORVU_READY_FILE, writes "<pid> <game port> <admin
// port>\n" to it (admin port 0 when there is no admin listener), by renaming a finished
// temporary file so that a reader never sees half of it. A supervisor or a test then knows
// that this very process listens and on which ports, even when it asked for port 0.
// A file that cannot be written is logged and otherwise ignored.
void WriteReadyFile(uint16_t game_port, uint16_t admin_port);

class AdminListener {
 public:
  // Listens at once; throws std::runtime_error like http::Server::Listen.
  AdminListener(const std::string& listen, const std::atomic<bool>& ready, player::SessionStore& store,
                const http::Server& game_server, const audit::Journal* journal = nullptr);
  // Stops serving and joins the thread.
  ~AdminListener();
  // The bound port (useful with port 0).
  uint16_t port() const { return server_.port(); }
  AdminListener(const AdminListener&) = delete;
  AdminListener& operator=(const AdminListener&) = delete;

 private:
  http::AdminHandler handler_;
  http::Server server_;
  std::thread thread_;
};

}  // namespace korvu::app
