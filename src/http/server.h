#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/router.h"

namespace korvu::http {

struct ServerOptions {
  // host:port, [IPv6]:port or :port (all interfaces); an empty text is port 80 on all
  // interfaces. See ParseListenAddress.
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
  // Each request's latency in the process metrics, by route.
  bool count_latency = true;
  // A connection is closed when a request header is not complete this long after the
  // connection opened or after the first byte following the previous reply...
  std::chrono::milliseconds header_timeout{10000};
  // ...when a request body is not whole this long after its header ended, or a reply being
  // written makes no progress for this long...
  std::chrono::milliseconds body_timeout{10000};
  // ...and when it sits idle this long between a reply and the next request.
  std::chrono::milliseconds idle_timeout{60000};
  // A request is answered within this of its last byte: no step that changes a player starts
  // later (the handler refuses it, nothing done), so a client or proxy that waits longer
  // never misses an outcome.
  std::chrono::milliseconds request_timeout{5000};
  // Connections open at once; one more is closed as soon as it is accepted.
  size_t max_connections = 10000;
  // Connections open at once from one client address; one more from it is closed as soon
  // as it is accepted.
  size_t max_connections_per_address = 256;
};

// Connections closed as soon as they were accepted, by the limit that refused them.
struct RefusedConnections {
  uint64_t connection_limit = 0;  // max_connections were open
  uint64_t address_limit = 0;     // max_connections_per_address were open from that address
};

// A plain HTTP/1.1 server with keep-alive, serving one handler (the game's router, or the
// admin endpoints).
class Server {
 public:
  Server(ServerOptions options, const Handler& handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Throws std::runtime_error naming the address and the reason when
  // the address is malformed, cannot be resolved or is in use; nothing listens then.
  void Listen();
  // The bound port (useful with port 0).
  uint16_t port() const;
  // Serves on the calling thread and the other I/O threads until Stop().
  void Run();
  void Stop();
  // The graceful stop; safe to call from any thread, once. Stops accepting, closes every
  // connection that has not begun a request, answers the requests whose bytes had arrived
  // when the stop began (read, or waiting in the socket; pipelined ones included, the last
  // with "Connection: close") and no later one, then makes Run return once no connection
  // is left or `timeout` has passed.
  void Drain(std::chrono::milliseconds timeout);
  // Connections open now.
  size_t OpenConnections() const;
  // Connections refused at accept since the server was made; safe from any thread.
  RefusedConnections Refused() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvu::http
