#include "http/server.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <memory_resource>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/access_line.h"
#include "http/beast_fields.h"
#include "http/listen_address.h"
#include "log/async_writer.h"
#include "log/encoder.h"
#include "log/logger.h"
#include "util/fd_write.h"
#include "util/metrics.h"

namespace korvu::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// A connection's socket names its loop's executor type directly rather than the
// type-erased one, which saves copying and destroying an erased executor per operation.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using beast_fields::Fields;
using beast_fields::FieldsAlloc;
using beast_fields::FieldsView;
using beast_fields::Parser;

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

  void Access(int status, std::string_view method, std::string_view target,
              std::chrono::steady_clock::duration took) {
    AppendAccessLine(access, status, method, target, took);
    if (access.size() > kBatchBytes) return Flush();
    if (!flush_posted) {
      flush_posted = true;
      asio::post(io, [this] { Flush(); });
    }
  }

  void Flush() {
    flush_posted = false;
    if (access.empty()) return;
    log::StdoutChannel().Write(access);
    access.clear();
  }
};

struct Shared {
  const Handler& router;
  ServerOptions options;
  std::optional<asio::thread_pool> pool;
  std::atomic<size_t> open_connections{0};
  std::atomic<bool> draining{false};
};

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Every connection of a loop is on the loop's list, so that the loop's watchdog can close
// those whose deadline has passed: setting a deadline is a plain store, with no timer to
// arm or cancel per request.
using WatchHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class Connection;
using ConnectionList = boost::intrusive::list<Connection, boost::intrusive::constant_time_size<false>>;

// The connection, socket to reply. One connection lives on one loop's thread; only its
// handler may run on a pool thread, while no deadline is set and no I/O is pending.
class Connection : public std::enable_shared_from_this<Connection>, public WatchHook {
 public:
  Connection(Socket socket, Shared& shared, Loop& loop)
      : socket_(std::move(socket)), shared_(shared), loop_(loop) {
    shared_.open_connections.fetch_add(1, std::memory_order_relaxed);
  }
  ~Connection() { shared_.open_connections.fetch_sub(1, std::memory_order_relaxed); }

  // On the connection's own loop.
  void Start(ConnectionList& watched) {
    watched.push_back(*this);
    beast::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) remote_ = peer.address().to_string();
    if (shared_.draining.load(std::memory_order_relaxed) && !MoreReceived()) return Close();
    StartRequest(Clock::now() + shared_.options.header_timeout, Waiting::kFirst);
  }

  // Called by the loop's watchdog.
  void CheckDeadline(Clock::time_point now) {
    if (now >= deadline_) Close();
  }

  // The server is stopping: a connection that has not begun a request closes now; one in
  // the middle of a request (or with pipelined requests already read) closes after them.
  void StartDraining() {
    if (waiting_ != Waiting::kNo && !MoreReceived()) Close();
  }

 private:
  // Whether any byte of the current request has arrived: not yet on a new connection (whose
  // header limit runs from its start), not yet after a reply (idle: the header limit starts
  // with the first byte), or yes.
  enum class Waiting : uint8_t { kNo, kFirst, kIdle };

  // Whether bytes of a further request have arrived, read or still in the socket.
  bool MoreReceived() {
    beast::error_code ec;
    return buffer_.size() > 0 || socket_.available(ec) > 0;
  }

  // 1. A new request: a fresh parser over an emptied field arena. On a kept-alive
  // connection the idle limit applies until the first byte of the next request arrives.
  void StartRequest(Clock::time_point deadline, Waiting waiting) {
    parser_.reset();
    fields_arena_.release();
    parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldsAlloc(&fields_arena_)));
    parser_->body_limit(shared_.options.body_limit);
    header_checked_ = false;
    waiting_ = buffer_.size() > 0 ? Waiting::kNo : waiting;
    deadline_ = deadline;
    read_error_.clear();
    Parse();
  }

  void ReadMore() {
    socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 64 * 1024)),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->OnBytes(ec, n);
                            });
  }

  void OnBytes(beast::error_code ec, std::size_t n) {
    if (ec) return Close();  // end of stream, reset, or closed by the watchdog
    buffer_.commit(n);
    if (waiting_ == Waiting::kIdle) deadline_ = Clock::now() + shared_.options.header_timeout;
    if (waiting_ != Waiting::kNo) {
      waiting_ = Waiting::kNo;
    } else if (parser_->is_header_done()) {
      deadline_ = Clock::now() + shared_.options.body_timeout;  // the body made progress
    }
    Parse();
  }

  // 2. Feeds what has been read to the parser, reading more until the request is whole.
  void Parse() {
    for (;;) {
      if (buffer_.size() == 0) return ReadMore();
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) return ReadMore();
      if (ec == bhttp::error::body_limit && !parser_->get().target().empty()) {
        // An over-long body is refused as soon as its length is known; the request line is
        // enough to route the refusal. The rest is never read, so the connection ends.
        read_error_ = "http: request body too large";
        close_after_ = true;
        return Dispatch();
      }
      if (ec) return BadRequest();
      if (parser_->is_header_done() && !header_checked_) {
        header_checked_ = true;
        if (!CheckHeader()) return;
        if (!parser_->is_done()) {
          deadline_ = Clock::now() + shared_.options.body_timeout;
          if (ExpectsContinue() && buffer_.size() == 0) return SendContinue();
        }
      }
      if (parser_->is_done()) {
        close_after_ = !parser_->get().keep_alive();
        return Dispatch();
      }
    }
  }

  // 3. What the header must say before any of the body is read: a body is framed by a
  // length or by "chunked" alone; any other transfer coding (or both at once) would let
  // the body be read as a request of its own.
  bool CheckHeader() {
    const Fields& f = parser_->get().base();
    header_fields_ = static_cast<size_t>(std::distance(f.begin(), f.end()));
    const size_t codings = f.count(bhttp::field::transfer_encoding);
    if (codings == 0) return true;
    const auto te = f[bhttp::field::transfer_encoding];
    if (codings > 1 || f.count(bhttp::field::content_length) > 0 ||
        !util::EqualsIgnoreCase(std::string_view(te.data(), te.size()), "chunked")) {
      BadRequest();
      return false;
    }
    return true;
  }

  bool ExpectsContinue() const {
    const auto& req = parser_->get();
    if (req.version() < 11) return false;
    const auto v = req.base()[bhttp::field::expect];
    return util::EqualsIgnoreCase(std::string_view(v.data(), v.size()), "100-continue");
  }

  // A client that waits for leave to send its body gets it once the header has passed.
  void SendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->Close();
                        self->ReadMore();
                      });
  }

  // 4. The whole request: trailer fields of a chunked body never count as header fields.
  void Dispatch() {
    deadline_ = kNoDeadline;  // a handler may take its time; the write has its own limit
    if (read_error_.empty() && parser_->chunked()) DropTrailerFields();
    started_ = Clock::now();
    if (shared_.pool) {
      asio::post(*shared_.pool, [self = shared_from_this()] {
        self->Process();
        asio::post(self->socket_.get_executor(), [self] { self->Write(); });
      });
    } else {
      Process();
      Write();
    }
  }

  void DropTrailerFields() {
    Fields& f = parser_->get().base();
    auto it = f.begin();
    for (size_t i = 0; i < header_fields_ && it != f.end(); ++i) ++it;
    while (it != f.end()) it = f.erase(it);
  }

  void Process() {
    const auto& req = parser_->get();
    FieldsView headers(req.base());
    auto method = req.method_string();
    auto target = req.target();
    Request r{std::string_view(method.data(), method.size()),
              std::string_view(target.data(), target.size()), headers, req.body(), read_error_, remote_};
    out_.Reset();
    shared_.router.Handle(r, out_);
  }

  // 5. The reply, written by hand: a status line and at most five header lines, built in a
  // buffer the connection keeps, then the body, in one gathered write. A reply to HEAD
  // declares the length its body would have and sends none.
  void Write() {
    head_.clear();
    head_ += "HTTP/1.1 ";
    head_ += StatusLine(out_.status);
    head_ += "\r\n";
    if (!out_.content_type.empty()) {
      head_ += "Content-Type: ";
      head_.append(out_.content_type);
      head_ += "\r\n";
    }
    if (out_.allow_origin) head_ += "Access-Control-Allow-Origin: *\r\n";
    if (out_.allow_headers) head_ += "Access-Control-Allow-Headers: *\r\n";
    if (out_.status != 204) {  // a 204 reply has no body and so no length
      head_ += "Content-Length: ";
      head_ += std::to_string(out_.body.size());
      head_ += "\r\n";
    }
    // A stopping server tells the client this is the last reply, unless more requests
    // have already arrived on the connection.
    if (shared_.draining.load(std::memory_order_relaxed) && !MoreReceived()) close_after_ = true;
    if (close_after_) {
      head_ += "Connection: close\r\n";
    } else if (parser_->get().version() < 11) {
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += "\r\n";
    const bool head_only = parser_->get().method() == bhttp::verb::head;
    const std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head_), head_only ? asio::const_buffer() : asio::buffer(out_.body)};
    deadline_ = Clock::now() + shared_.options.body_timeout;
    asio::async_write(socket_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnWrite(ec);
    });
  }

  static std::string_view StatusLine(int status) {
    switch (status) {
      case 200: return "200 OK";
      case 204: return "204 No Content";
      case 404: return "404 Not Found";
      case 503: return "503 Service Unavailable";
      default: return "500 Internal Server Error";
    }
  }

  void OnWrite(beast::error_code ec) {
    const auto took = Clock::now() - started_;
    const auto& req = parser_->get();
    const auto t = req.target();
    if (shared_.options.access_log) {
      auto m = req.method_string();
      loop_.Access(out_.status, {m.data(), m.size()}, {t.data(), t.size()}, took);
    }
    if (shared_.options.count_latency) {
      util::Metrics::Process().Latency(util::RouteOfPath({t.data(), t.size()}), took);
    }
    if (ec) return Close();
    if (!read_error_.empty()) return LingeringClose();
    if (close_after_) return Close();
    // Pipelined bytes already read start the next header's clock; otherwise the
    // connection is idle until its next request begins.
    if (buffer_.size() > 0) return StartRequest(Clock::now() + shared_.options.header_timeout, Waiting::kNo);
    if (shared_.draining.load(std::memory_order_relaxed) && !MoreReceived()) return Close();
    StartRequest(Clock::now() + shared_.options.idle_timeout, Waiting::kIdle);
  }

  // After refusing an unread body, the client may still be sending it. Closing at once
  // with unread data would reset the connection and could destroy the reply before the
  // client reads it, so the rest is read and dropped for a while first.
  void LingeringClose() {
    beast::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    deadline_ = Clock::now() + std::chrono::seconds(2);
    Drain();
  }

  void Drain() {
    drain_.resize(64 * 1024);
    socket_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Drain();
    });
  }

  void BadRequest() {
    static constexpr std::string_view kReply =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n"
        "Content-Length: 15\r\n\r\n400 Bad Request";
    deadline_ = Clock::now() + shared_.options.body_timeout;
    asio::async_write(socket_, asio::buffer(kReply.data(), kReply.size()),
                      [self = shared_from_this()](beast::error_code, std::size_t) { self->Close(); });
  }

  void Close() {
    deadline_ = kNoDeadline;
    beast::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  Socket socket_;
  Shared& shared_;
  Loop& loop_;
  beast::flat_buffer buffer_;
  // Room for the header fields of a usual request; larger ones spill to the heap.
  alignas(std::max_align_t) char fields_space_[2048];
  std::pmr::monotonic_buffer_resource fields_arena_{fields_space_, sizeof fields_space_,
                                                    std::pmr::new_delete_resource()};
  std::optional<Parser> parser_;
  std::string head_;
  Response out_;
  std::string read_error_;
  std::string remote_;  // the client's address, read once at the start
  bool close_after_ = false;
  bool header_checked_ = false;
  Waiting waiting_ = Waiting::kFirst;
  size_t header_fields_ = 0;
  Clock::time_point deadline_ = kNoDeadline;
  Clock::time_point started_;
  std::string drain_;
};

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
  Impl(ServerOptions o, const Handler& handler) : shared{handler, std::move(o), std::nullopt} {}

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

  void Admit(Socket socket, size_t i) {
    beast::error_code ec;
    if (shared.open_connections.load(std::memory_order_relaxed) >= shared.options.max_connections) {
      if (!at_limit) log::Log().Warnf("connection limit %d reached: new connections are closed", shared.options.max_connections);
      at_limit = true;
      socket.close(ec);
      return;
    }
    at_limit = false;
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(std::move(socket), shared, *loops[i]);
    asio::post(loops[i]->io, [conn, watch = watches[i].get()] { conn->Start(watch->connections); });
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

void Server::Stop() {
  for (auto& g : impl_->guards) g.reset();
  for (auto& l : impl_->loops) l->io.stop();
}

}  // namespace korvu::http
