#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "http/admin.h"
#include "http/server.h"
#include "player/session_store.h"

namespace korvu::app {

// The process's state at a scrape, beside the counters: open connections, live sessions,
// what the log destinations took, failed and dropped, and resident memory.
std::string MetricsText(player::SessionStore& store, const http::Server& game_server);

// The admin listener on its own event loop and thread. `ready` is read by /readyz.
class AdminListener {
 public:
  // Listens at once; throws std::runtime_error like http::Server::Listen.
  AdminListener(const std::string& listen, const std::atomic<bool>& ready, player::SessionStore& store,
                const http::Server& game_server);
  // Stops serving and joins the thread.
  ~AdminListener();
  AdminListener(const AdminListener&) = delete;
  AdminListener& operator=(const AdminListener&) = delete;

 private:
  http::AdminHandler handler_;
  http::Server server_;
  std::thread thread_;
};

}  // namespace korvu::app
