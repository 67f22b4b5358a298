#pragma once

// What the server's parts share inside the HTTP layer: an event loop with its share of the
// access log, and the state every connection of a server sees. Not for use outside
// src/http/.

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/address_limit.h"
#include "http/router.h"
#include "http/server.h"

namespace korvu::http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// A connection's socket names its loop's executor type directly rather than the
// type-erased one, which saves copying and destroying an erased executor per operation.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// One event loop with its thread's share of the access log. The lines of the requests
// answered in one turn of the loop go to the standard-output channel together at the end
// of the turn: one hand-over per turn rather than per request, and a line still leaves as
// soon as its turn ends. The channel never blocks the loop and never splices lines.
struct Loop {
  static constexpr size_t kBatchBytes = 64 * 1024;

  asio::io_context io{1};
  // Wakes the loop to close connections whose deadline has passed.
  asio::steady_timer watchdog{io};
  std::string access;
  bool flush_posted = false;

  void Access(int status, std::string_view method, std::string_view target, Clock::duration took);
  void Flush();
};

// The state that every connection of one server sees.
struct Shared {
  Shared(const Handler& r, ServerOptions o)
      : router(r), options(std::move(o)), per_address(options.max_connections_per_address) {}

  const Handler& router;
  const ServerOptions options;
  std::optional<asio::thread_pool> pool;
  std::atomic<size_t> open_connections{0};
  std::atomic<bool> draining{false};
  // Connections open per client address; a connection's own entry is removed as it ends.
  AddressCounts per_address;
};

}  // namespace korvu::http::internal
