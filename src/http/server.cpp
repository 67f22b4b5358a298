#include "http/server.h"

#include "player/event_loop.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/listen_address.h"
#include "log/logger.h"

namespace korvu::http {

using namespace internal;

namespace {

tcp::endpoint Resolve(const std::string& listen) {
  const ListenAddress a = ParseListenAddress(listen);
  const std::string host = a.host.empty() ? "0.0.0.0" : a.host;
  asio::io_context io;
  tcp::resolver resolver(io);
  beast::error_code ec;
  auto results = resolver.resolve(host, std::to_string(a.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    throw std::runtime_error("listen tcp " + listen + ": " + (ec ? ec.message() : "no address"));
  }
  return results.begin()->endpoint();
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, const Handler& handler) : shared(handler, std::move(o)) {}

  // What each loop keeps beside its event loop: its connections, watched for deadlines.
  struct Watch {
    ConnectionList connections;
  };
  // Deadlines are checked this often, so a connection outlives its limit by at most this.
  static constexpr auto kWatchPeriod = std::chrono::milliseconds(250);

  void Accept() {
    // New connections go to the I/O threads in turn; each connection then lives on one
    // thread, so its handlers need no locks against its own I/O.
    const size_t i = next++ % loops.size();
    Loop& target = *loops[i];
    acceptor->async_accept(target.io, [this, i](beast::error_code ec, Socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) return AcceptFailed(ec);
      if (accept_failures > 0) {
        log::Log().Warnf("accepting connections again after %d failed attempts", accept_failures);
        accept_failures = 0;
      }
      Admit(std::move(socket), i);
      Accept();
    });
  }

  // A connection over either limit is closed at once and counted; one whose peer is gone
  // already is closed without a count.
  void Admit(Socket socket, size_t i) {
    beast::error_code ec;
    if (shared.open_connections.load(std::memory_order_relaxed) >= shared.options.max_connections) {
      if (!at_limit) log::Log().Warnf("connection limit %d reached: new connections are closed", shared.options.max_connections);
      at_limit = true;
      refused_by_total.fetch_add(1, std::memory_order_relaxed);
      socket.close(ec);
      return;
    }
    at_limit = false;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) {
      socket.close(ec);
      return;
    }
    const AddressCounts::Key key = KeyOf(peer.address());
    if (!shared.per_address.TryAdd(key)) {
      refused_by_address.fetch_add(1, std::memory_order_relaxed);
      socket.close(ec);
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(std::move(socket), shared, *loops[i], key, peer.address().to_string());
    asio::post(loops[i]->io, [conn, watch = watches[i].get()] { conn->Start(watch->connections); });
  }

  static AddressCounts::Key KeyOf(const asio::ip::address& a) {
    return a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes() : a.to_v6().to_bytes();
  }

  // Out of descriptors or memory, accepting again at once would only fail again: the
  // listener backs off (up to a fifth of a second, so it serves again soon after something
  // frees up) while open connections go on being served. One line per episode.
  void AcceptFailed(beast::error_code ec) {
    if (accept_failures++ == 0) {
      log::Log().Errorf("accept failed: %s; retrying while serving open connections", ec.message());
    }
    const auto backoff = std::chrono::milliseconds(std::min(5 << std::min(accept_failures, 6), 200));
    accept_timer->expires_after(backoff);
    accept_timer->async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec) Accept();
    });
  }

  void StartWatch(Loop& loop, Watch& w) {
    loop.watchdog.expires_after(kWatchPeriod);
    loop.watchdog.async_wait([this, &loop, &w](beast::error_code ec) {
      if (ec) return;
      const auto now = Clock::now();
      for (auto it = w.connections.begin(); it != w.connections.end();) {
        Connection& c = *it++;  // closing does not unlink; the connection ends later
        c.CheckDeadline(now);
      }
      StartWatch(loop, w);
    });
  }

  // Stops accepting, lets every connection finish what it has received, and stops the
  // loops once none is left or `timeout` has passed.
  void Drain(std::chrono::milliseconds timeout) {
    if (shared.draining.exchange(true)) return;
    asio::post(loops[0]->io, [this] {
      // Connections the kernel has already completed may carry requests: take them in
      // before the listener closes.
      beast::error_code ec;
      if (acceptor) {
        acceptor->non_blocking(true, ec);
        for (size_t i = next;; ++i) {
          Socket socket(loops[i % loops.size()]->io);
          acceptor->accept(socket, ec);
          if (ec) break;
          Admit(std::move(socket), i % loops.size());
        }
        acceptor->close(ec);
      }
      accept_timer->cancel();
    });
    for (size_t i = 0; i < loops.size(); ++i) {
      asio::post(loops[i]->io, [w = watches[i].get()] {
        for (auto it = w->connections.begin(); it != w->connections.end();) (it++)->StartDraining();
      });
    }
    drain_deadline = Clock::now() + timeout;
    asio::post(loops[0]->io, [this] {
      drain_timer.emplace(loops[0]->io);
      WaitDrained();
    });
  }

  void WaitDrained() {
    if (shared.open_connections.load() == 0 || Clock::now() >= drain_deadline) {
      for (auto& g : guards) g.reset();
      for (auto& l : loops) l->io.stop();
      return;
    }
    drain_timer->expires_after(std::chrono::milliseconds(10));
    drain_timer->async_wait([this](beast::error_code ec) {
      if (!ec) WaitDrained();
    });
  }

  Shared shared;
  Clock::time_point drain_deadline;
  // Declared before the loops so that they outlive the connections the loops destroy.
  std::vector<std::unique_ptr<Watch>> watches;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_timer;
  std::optional<asio::steady_timer> drain_timer;
  std::atomic<uint64_t> refused_by_total{0}, refused_by_address{0};
  size_t next = 0;
  int accept_failures = 0;
  bool at_limit = false;
};

Server::Server(ServerOptions options, const Handler& handler)
    : impl_(std::make_unique<Impl>(std::move(options), handler)) {
  int n = impl_->shared.options.io_threads;
  if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) {
    impl_->loops.push_back(std::make_unique<Loop>());
    impl_->guards.push_back(asio::make_work_guard(impl_->loops.back()->io));
    impl_->watches.push_back(std::make_unique<Impl::Watch>());
    impl_->StartWatch(*impl_->loops.back(), *impl_->watches.back());
  }
  impl_->accept_timer.emplace(impl_->loops[0]->io);
  if (impl_->shared.options.handler_threads > 0) {
    impl_->shared.pool.emplace(static_cast<size_t>(impl_->shared.options.handler_threads));
  }
}

Server::~Server() {
  Stop();
  if (impl_->shared.pool) impl_->shared.pool->join();
}

void Server::Listen() {
  const std::string& listen = impl_->shared.options.listen;
  const tcp::endpoint ep = Resolve(listen);
  tcp::acceptor acc(impl_->loops[0]->io);
  beast::error_code ec;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("listen tcp " + listen + ": " + ec.message());
  impl_->acceptor.emplace(std::move(acc));
  impl_->Accept();
}

uint16_t Server::port() const {
  return impl_->acceptor ? impl_->acceptor->local_endpoint().port() : 0;
}

void Server::Run() {
  // A loop that stops keeps no line back: what its last turn batched is written here, on
  // its own thread.
  auto run = [](Loop& loop) {
    // The session store's connections of this loop live as long as it runs.
    player::LoopScope scope(loop.io);
    loop.io.run();
    loop.Flush();
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl_->loops.size(); ++i) {
    threads.emplace_back([&run, loop = impl_->loops[i].get()] { run(*loop); });
  }
  run(*impl_->loops[0]);
  for (auto& t : threads) t.join();
}

void Server::Drain(std::chrono::milliseconds timeout) { impl_->Drain(timeout); }

size_t Server::OpenConnections() const { return impl_->shared.open_connections.load(); }

RefusedConnections Server::Refused() const {
  return {impl_->refused_by_total.load(std::memory_order_relaxed),
          impl_->refused_by_address.load(std::memory_order_relaxed)};
}

void Server::Stop() {
  for (auto& g : impl_->guards) g.reset();
  for (auto& l : impl_->loops) l->io.stop();
}

}  // namespace korvu::http
