#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/router.h"

namespace korvu::http {

struct ServerOptions {
  // host:port; an empty host means all interfaces, an empty text port 80.
  std::string listen;
  // Threads that run connections, each with an event loop of its own; 0 = one per core.
  int io_threads = 0;
  // Threads that run handlers; 0 runs them on the connection's own thread (fastest).
  // With a pool, a handler blocked on a slow log sink holds up only its own connection.
  int handler_threads = 0;
  // Longest request body read; a longer one is answered through the "read body error"
  // path and the connection is closed.
  size_t body_limit = 1 << 20;
  // One access line per request on standard output.
  bool access_log = true;
};

// A plain HTTP/1.1 server with keep-alive, serving one router.
class Server {
 public:
  Server(ServerOptions options, const Router& router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Throws std::runtime_error naming the address and the reason when
  // the address is malformed, cannot be resolved or is in use.
  void Listen();
  // The bound port (useful with port 0).
  uint16_t port() const;
  // Serves on the calling thread and the other I/O threads until Stop().
  void Run();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvu::http
