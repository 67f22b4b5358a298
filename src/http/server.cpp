#include "http/server.h"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory_resource>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log/encoder.h"
#include "util/fd_write.h"

namespace korvu::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// A connection's socket names its loop's executor type directly rather than the
// type-erased one, which saves copying and destroying an erased executor per operation.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

// A request's header fields live in an arena of the connection that is emptied before the
// next request, so that reading a request allocates nothing in the common case.
using FieldsAlloc = std::pmr::polymorphic_allocator<char>;
using Fields = bhttp::basic_fields<FieldsAlloc>;
using Parser = bhttp::request_parser<bhttp::string_body, FieldsAlloc>;

// Beast's header collection as the handlers see it.
class FieldsView final : public util::Headers {
 public:
  explicit FieldsView(const Fields& f) : f_(f) {}
  std::string_view Get(std::string_view name) const override {
    auto it = f_.find(beast::string_view(name.data(), name.size()));
    if (it == f_.end()) return {};
    auto v = it->value();
    return {v.data(), v.size()};
  }

 private:
  const Fields& f_;
};

// "[http] <time> | <status> | <latency>us | <method> <target>\n"
void AppendAccessLine(std::string& out, int status, std::string_view method, std::string_view target,
                      std::chrono::steady_clock::duration took) {
  out += "[http] ";
  log::AppendTime(out, std::chrono::system_clock::now());
  out += " | ";
  char num[24];
  out.append(num, std::to_chars(num, num + sizeof(num), status).ptr);
  out += " | ";
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  out.append(num, std::to_chars(num, num + sizeof(num), us).ptr);
  out += "us | ";
  out.append(method);
  out += ' ';
  out.append(target);
  out += '\n';
}

// One event loop with its thread's share of the access log. The lines of the requests
// answered in one turn of the loop go out in one write at the end of the turn rather than
// one write each: under load that saves a system call per request, and a line still
// appears as soon as its turn ends.
struct Loop {
  // Below the size a pipe writes atomically, so that the batches of two loops never
  // interleave inside a line.
  static constexpr size_t kBatchBytes = PIPE_BUF;

  asio::io_context io{1};
  std::string access;
  bool flush_posted = false;

  void Access(int status, std::string_view method, std::string_view target,
              std::chrono::steady_clock::duration took) {
    const size_t before = access.size();
    AppendAccessLine(access, status, method, target, took);
    if (access.size() > kBatchBytes) {
      // Write what was batched before this line, then the line, which may be long alone.
      util::WriteAll(STDOUT_FILENO, std::string_view(access).substr(0, before));
      util::WriteAll(STDOUT_FILENO, std::string_view(access).substr(before));
      access.clear();
      return;
    }
    if (!flush_posted) {
      flush_posted = true;
      asio::post(io, [this] { Flush(); });
    }
  }

  void Flush() {
    flush_posted = false;
    util::WriteAll(STDOUT_FILENO, access);
    access.clear();
  }
};

struct Shared {
  const Router& router;
  ServerOptions options;
  std::optional<asio::thread_pool> pool;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, Shared& shared, Loop& loop)
      : socket_(std::move(socket)), shared_(shared), loop_(loop) {}

  void Start() { DoRead(); }

 private:
  void DoRead() {
    parser_.reset();
    fields_arena_.release();
    parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldsAlloc(&fields_arena_)));
    parser_->body_limit(shared_.options.body_limit);
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->OnRead(ec);
                      });
  }

  void OnRead(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream) return Close();
    read_error_.clear();
    // An over-long body is refused as soon as its length is known, possibly before the rest
    // of the header is parsed; the request line is enough to route the refusal.
    if (ec == bhttp::error::body_limit && !parser_->get().target().empty()) {
      // The rest of the body is never read, so the connection cannot carry another request.
      read_error_ = "http: request body too large";
      close_after_ = true;
    } else if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::eof ||
          ec == asio::error::connection_reset) {
        return Close();
      }
      return BadRequest();
    } else {
      close_after_ = !parser_->get().keep_alive();
    }
    started_ = std::chrono::steady_clock::now();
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

  void Process() {
    const auto& req = parser_->get();
    FieldsView headers(req.base());
    auto method = req.method_string();
    auto target = req.target();
    Request r{std::string_view(method.data(), method.size()),
              std::string_view(target.data(), target.size()), headers, req.body(), read_error_};
    out_.Reset();
    shared_.router.Handle(r, out_);
  }

  // The reply is written by hand: a status line and at most five header lines, built in a
  // buffer the connection keeps, then the body, in one gathered write.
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
    if (close_after_) {
      head_ += "Connection: close\r\n";
    } else if (parser_->get().version() < 11) {
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += "\r\n";
    // A HEAD reply keeps the length of the body it leaves out.
    const bool head = parser_->get().method() == bhttp::verb::head;
    const std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head_), head ? asio::const_buffer() : asio::buffer(out_.body)};
    asio::async_write(socket_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnWrite(ec);
    });
  }

  static std::string_view StatusLine(int status) {
    switch (status) {
      case 200: return "200 OK";
      case 204: return "204 No Content";
      case 404: return "404 Not Found";
      default: return "500 Internal Server Error";
    }
  }

  void OnWrite(beast::error_code ec) {
    if (shared_.options.access_log) {
      const auto& req = parser_->get();
      auto m = req.method_string();
      auto t = req.target();
      loop_.Access(out_.status, {m.data(), m.size()}, {t.data(), t.size()},
                   std::chrono::steady_clock::now() - started_);
    }
    if (ec) return Close();
    if (!read_error_.empty()) return LingeringClose();
    if (close_after_) return Close();
    DoRead();
  }

  // After refusing an unread body, the client may still be sending it. Closing at once
  // with unread data would reset the connection and could destroy the reply before the
  // client reads it, so the rest is read and dropped for a while first.
  void LingeringClose() {
    beast::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    linger_deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    Drain();
  }

  void Drain() {
    drain_.resize(64 * 1024);
    socket_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec || std::chrono::steady_clock::now() > self->linger_deadline_) {
                                return self->Close();
                              }
                              self->Drain();
                            });
  }

  void BadRequest() {
    static constexpr std::string_view kReply =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n"
        "Content-Length: 11\r\n\r\n400 Bad Request";
    asio::async_write(socket_, asio::buffer(kReply.data(), kReply.size()),
                      [self = shared_from_this()](beast::error_code, std::size_t) { self->Close(); });
  }

  void Close() {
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
  bool close_after_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point linger_deadline_;
  std::string drain_;
};

tcp::endpoint Resolve(const std::string& listen) {
  std::string host, port;
  const size_t colon = listen.rfind(':');
  if (listen.empty()) {
    port = "80";
  } else if (colon == std::string::npos) {
    throw std::runtime_error("listen tcp " + listen + ": missing port in address");
  } else {
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "80";
  if (host.empty()) host = "0.0.0.0";
  asio::io_context io;
  tcp::resolver resolver(io);
  beast::error_code ec;
  auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    throw std::runtime_error("listen tcp " + listen + ": " + (ec ? ec.message() : "no address"));
  }
  return results.begin()->endpoint();
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, const Router& router) : shared{router, std::move(o), std::nullopt} {}

  void Accept() {
    // New connections go to the I/O threads in turn; each connection then lives on one
    // thread, so its handlers need no locks against its own I/O.
    Loop& target = *loops[next++ % loops.size()];
    acceptor->async_accept(target.io, [this, &target](beast::error_code ec, Socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Connection>(std::move(socket), shared, target)->Start();
      }
      Accept();
    });
  }

  Shared shared;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  size_t next = 0;
};

Server::Server(ServerOptions options, const Router& router)
    : impl_(std::make_unique<Impl>(std::move(options), router)) {
  int n = impl_->shared.options.io_threads;
  if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) {
    impl_->loops.push_back(std::make_unique<Loop>());
    impl_->guards.push_back(asio::make_work_guard(impl_->loops.back()->io));
  }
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

void Server::Stop() {
  for (auto& g : impl_->guards) g.reset();
  for (auto& l : impl_->loops) l->io.stop();
}

}  // namespace korvu::http
