#include "http/connection.h"

#include <utility>

#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <tuple>

#include "util/headers.h"
#include "util/metrics.h"

namespace korvu::http::internal {
namespace {

// Beast's header collection as the handlers see it.
class FieldsView final : public util::Headers {
 public:
  FieldsView(const Fields& f, std::chrono::steady_clock::time_point deadline) : f_(f), deadline_(deadline) {}
  std::chrono::steady_clock::time_point Deadline() const override { return deadline_; }
  std::string_view Get(std::string_view name) const override {
    auto it = f_.find(beast::string_view(name.data(), name.size()));
    if (it == f_.end()) return {};
    auto v = it->value();
    return {v.data(), v.size()};
  }
  bool Repeated(std::string_view name) const override {
    return f_.count(beast::string_view(name.data(), name.size())) > 1;
  }
  // One pass over the lines, in the order they came: a request carries a handful, and the
  // header size limit bounds them.
  std::string_view GetOnce(std::string_view name, bool& repeated) const override {
    const beast::string_view key(name.data(), name.size());
    std::string_view first;
    bool found = false;
    repeated = false;
    for (const auto& line : f_) {
      if (!beast::iequals(line.name_string(), key)) continue;
      if (found) {
        repeated = true;
        break;
      }
      found = true;
      const auto v = line.value();
      first = {v.data(), v.size()};
    }
    return first;
  }

 private:
  const Fields& f_;
  const std::chrono::steady_clock::time_point deadline_;
};

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

// The reply's first line with its line end.
std::string_view StatusLine(int status) {
  switch (status) {
    case 200: return "HTTP/1.1 200 OK\r\n";
    case 204: return "HTTP/1.1 204 No Content\r\n";
    case 404: return "HTTP/1.1 404 Not Found\r\n";
    case 503: return "HTTP/1.1 503 Service Unavailable\r\n";
    default: return "HTTP/1.1 500 Internal Server Error\r\n";
  }
}

// "Content-Length: <n>\r\n" into `out`, without a temporary text.
void AppendContentLength(std::string& out, size_t n) {
  static constexpr std::string_view kName = "Content-Length: ";
  char line[kName.size() + 24];
  std::memcpy(line, kName.data(), kName.size());
  char* end = std::to_chars(line + kName.size(), line + sizeof line - 2, n).ptr;
  *end++ = '\r';
  *end++ = '\n';
  out.append(line, end);
}

}  // namespace

Connection::Connection(Socket socket, Shared& shared, Loop& loop, const AddressCounts::Key& address,
                       std::string remote)
    : socket_(std::move(socket)), shared_(shared), loop_(loop), address_(address), remote_(std::move(remote)) {
  shared_.open_connections.fetch_add(1, std::memory_order_relaxed);
}

Connection::~Connection() {
  shared_.per_address.Remove(address_);
  shared_.open_connections.fetch_sub(1, std::memory_order_relaxed);
}

void Connection::Start(ConnectionList& watched) {
  watched.push_back(*this);
  if (Draining() && request_start_ >= drain_limit_) return Close();
  StartRequest(Clock::now() + shared_.options.header_timeout, Waiting::kFirst);
}

void Connection::StartDraining() {
  if (reading_ && drain_limit_ == kNoDrain) {
    // A read under way may hold bytes it took from the socket before the stop and has not
    // reported yet: the count waits for it. It is cut short, so that bytes arriving later
    // are not counted; what it took by now is, with what the socket still held.
    beast::error_code ec;
    const size_t waiting = socket_.available(ec);
    if (waiting_ != Waiting::kNo && buffer_.size() == 0 && waiting == 0) return Close();  // nothing begun
    drain_waiting_ = ec ? 0 : waiting;
    drain_cut_ = true;
    socket_.cancel(ec);
    return;
  }
  Draining();
  if (request_start_ >= drain_limit_) Close();
}

// Whether the server is stopping. The first time a connection learns it, it notes how many
// bytes had arrived by then, read or still in the socket: the requests that began within
// them are answered, and none after. A client that goes on sending cannot hold a stopping
// server.
bool Connection::Draining() {
  if (!shared_.draining.load(std::memory_order_relaxed)) return false;
  if (drain_limit_ == kNoDrain && !drain_cut_) {
    beast::error_code ec;
    const size_t waiting = socket_.available(ec);
    drain_limit_ = bytes_read_ + (ec ? 0 : waiting);
  }
  return true;
}

// 1. A new request: a fresh parser over an emptied field arena. On a kept-alive
// connection the idle limit applies until the first byte of the next request arrives.
void Connection::StartRequest(Clock::time_point deadline, Waiting waiting) {
  parser_.reset();
  fields_arena_.release();
  parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldsAlloc(&fields_arena_)));
  parser_->body_limit(shared_.options.body_limit);
  header_checked_ = false;
  request_start_ = bytes_parsed_;
  waiting_ = buffer_.size() > 0 ? Waiting::kNo : waiting;
  deadline_ = deadline;
  read_error_.clear();
  Parse();
}

void Connection::ReadMore() {
  reading_ = true;
  socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 64 * 1024)),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->OnBytes(ec, n);
                          });
}

// The header's limit starts with its first byte after an idle spell; the body's runs from
// the header's end to the body's last byte, however the body trickles in.
void Connection::OnBytes(beast::error_code ec, std::size_t n) {
  reading_ = false;
  const bool drain_cut = std::exchange(drain_cut_, false);
  if (drain_cut && ec == asio::error::operation_aborted && socket_.is_open()) {
    // Cut short by the stop before it took anything: what had arrived is still in the socket.
    drain_limit_ = bytes_read_ + drain_waiting_;
    if (request_start_ >= drain_limit_) return Close();
    return Parse();
  }
  if (ec) return Close();  // end of stream, reset, or closed by the watchdog
  buffer_.commit(n);
  bytes_read_ += n;
  if (drain_cut) drain_limit_ = bytes_read_ + drain_waiting_;
  if (waiting_ == Waiting::kIdle) deadline_ = Clock::now() + shared_.options.header_timeout;
  waiting_ = Waiting::kNo;
  Parse();
}

// 2. Feeds what has been read to the parser, reading more until the request is whole.
void Connection::Parse() {
  for (;;) {
    if (buffer_.size() == 0) return ReadMore();
    beast::error_code ec;
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    bytes_parsed_ += used;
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

// 3. What the header must say before any of the body is read. An HTTP/1.1 request names
// its host exactly once (no request names two). A body is framed by a length or by
// "chunked" alone; any other transfer coding (or both at once) would let the body be read
// as a request of its own.
bool Connection::CheckHeader() {
  const Fields& f = parser_->get().base();
  header_fields_ = static_cast<size_t>(std::distance(f.begin(), f.end()));
  const size_t hosts = f.count(bhttp::field::host);
  const size_t codings = f.count(bhttp::field::transfer_encoding);
  bool ok = hosts == 1 || (hosts == 0 && parser_->get().version() < 11);
  if (ok && codings > 0) {
    ok = codings == 1 && f.count(bhttp::field::content_length) == 0 &&
         util::EqualsIgnoreCase(View(f[bhttp::field::transfer_encoding]), "chunked");
  }
  if (!ok) BadRequest();
  return ok;
}

bool Connection::ExpectsContinue() const {
  const auto& req = parser_->get();
  if (req.version() < 11) return false;
  return util::EqualsIgnoreCase(View(req.base()[bhttp::field::expect]), "100-continue");
}

// A client that waits for leave to send its body gets it once the header has passed.
void Connection::SendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return self->Close();
                      self->ReadMore();
                    });
}

// 4. The whole request: trailer fields of a chunked body never count as header fields.
void Connection::Dispatch() {
  deadline_ = kNoDeadline;  // a handler may take its time; the write has its own limit
  if (read_error_.empty() && parser_->chunked()) DropTrailerFields();
  started_ = Clock::now();
  if (shared_.pool) {
    asio::post(*shared_.pool, [self = shared_from_this()] {
      if (self->Process()) asio::post(self->socket_.get_executor(), [self] { self->Write(); });
    });
  } else if (Process()) {
    Write();
  }
}

void Connection::DropTrailerFields() {
  Fields& f = parser_->get().base();
  auto it = f.begin();
  for (size_t i = 0; i < header_fields_ && it != f.end(); ++i) ++it;
  while (it != f.end()) it = f.erase(it);
}

bool Connection::Process() {
  const auto& req = parser_->get();
  FieldsView headers(req.base(), started_ + shared_.options.request_timeout);
  Request r{View(req.method_string()), View(req.target()), headers, req.body(), read_error_, remote_, this};
  out_.Reset();
  pending_.store(kIdle, std::memory_order_relaxed);
  shared_.router.Handle(r, out_);
  // Finished already (or never deferred): the caller writes the reply.
  const int state = pending_.load(std::memory_order_acquire);
  if (state == kIdle || state == kDone) return true;
  keep_ = shared_from_this();
  if (pending_.exchange(kReturned, std::memory_order_acq_rel) != kDone) return false;
  keep_.reset();  // finished meanwhile, on another thread
  return true;
}

void Connection::Expect() { pending_.store(kExpecting, std::memory_order_relaxed); }

// The reply's body is filled: written here when the handler already returned, on the
// connection's own loop.
void Connection::Finish() {
  if (pending_.exchange(kDone, std::memory_order_acq_rel) != kReturned) return;
  asio::post(socket_.get_executor(), [self = std::move(keep_)] { self->Write(); });
}

void Connection::Abandon() {
  int expecting = kExpecting;
  pending_.compare_exchange_strong(expecting, kDone, std::memory_order_acq_rel);
}

// 5. The reply, written by hand: a status line and at most five header lines, built in a
// buffer the connection keeps, then the body, in one gathered write. A reply to HEAD
// declares the length its body would have and sends none.
void Connection::Write() {
  using namespace std::string_view_literals;
  head_.assign(StatusLine(out_.status));
  if (!out_.content_type.empty()) {
    head_ += "Content-Type: "sv;
    head_ += out_.content_type;
    head_ += "\r\n"sv;
  }
  if (out_.allow_origin) head_ += "Access-Control-Allow-Origin: *\r\n"sv;
  if (out_.allow_headers) head_ += "Access-Control-Allow-Headers: *\r\n"sv;
  // A 204 reply has no body and so no length.
  if (out_.status != 204) AppendContentLength(head_, out_.body.size());
  // A stopping server tells the client this is the last reply unless a further request
  // had begun to arrive when the stop began.
  if (Draining() && bytes_parsed_ >= drain_limit_) close_after_ = true;
  if (close_after_) {
    head_ += "Connection: close\r\n"sv;
  } else if (parser_->get().version() < 11) {
    head_ += "Connection: keep-alive\r\n"sv;
  }
  head_ += "\r\n"sv;
  const bool head_only = parser_->get().method() == bhttp::verb::head;
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(head_), head_only ? asio::const_buffer() : asio::buffer(out_.body)};
  deadline_ = Clock::now() + shared_.options.body_timeout;
  asio::async_write(socket_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->OnWrite(ec);
  });
}

void Connection::OnWrite(beast::error_code ec) {
  Record(out_.status, Clock::now() - started_);
  if (ec) return Close();
  if (!read_error_.empty()) return LingeringClose(std::chrono::seconds(2));
  if (close_after_) return CloseAfterReply();
  // A stop that began while this reply was being written ends a connection with no
  // further request received.
  if (Draining() && bytes_parsed_ >= drain_limit_) return Close();
  // Pipelined bytes already read start the next header's clock; otherwise the
  // connection is idle until its next request begins.
  if (buffer_.size() > 0) return StartRequest(Clock::now() + shared_.options.header_timeout, Waiting::kNo);
  StartRequest(Clock::now() + shared_.options.idle_timeout, Waiting::kIdle);
}

// Every reply written, refusals included, has its access line and is counted by route.
void Connection::Record(int status, Clock::duration took) {
  const auto& req = parser_->get();
  const std::string_view target = View(req.target());
  if (shared_.options.access_log) {
    const std::string_view method = View(req.method_string());
    loop_.Access(status, method.empty() ? "-" : method, target.empty() ? "-" : target, took);
  }
  if (shared_.options.count_latency) util::Metrics::Process().Latency(util::RouteOfPath(target), took);
}

// After refusing an unread body, the client may still be sending it. Closing at once
// with unread data would reset the connection and could destroy the reply before the
// client reads it, so the rest is read and dropped for a while first.
void Connection::LingeringClose(Clock::duration linger) {
  beast::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  deadline_ = Clock::now() + linger;
  Discard();
}

// The last reply is written. A client that has sent more (pipelining into a stop, or past
// its own "Connection: close") would otherwise get a reset that may destroy the reply on
// its way; its bytes are dropped for a moment first, short enough that a stopping server
// is not held.
void Connection::CloseAfterReply() {
  beast::error_code ec;
  const size_t waiting = socket_.available(ec);
  if (buffer_.size() == 0 && (ec || waiting == 0)) return Close();
  LingeringClose(std::chrono::milliseconds(500));
}

void Connection::Discard() {
  discard_.resize(64 * 1024);
  socket_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->Close();
    self->Discard();
  });
}

void Connection::BadRequest() {
  static constexpr std::string_view kReply =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n"
      "Content-Length: 15\r\n\r\n400 Bad Request";
  started_ = Clock::now();
  deadline_ = started_ + shared_.options.body_timeout;
  asio::async_write(socket_, asio::buffer(kReply.data(), kReply.size()),
                    [self = shared_from_this()](beast::error_code, std::size_t) {
                      self->Record(400, Clock::now() - self->started_);
                      self->Close();
                    });
}

void Connection::Close() {
  deadline_ = kNoDeadline;
  beast::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  socket_.close(ignored);
}

}  // namespace korvu::http::internal
