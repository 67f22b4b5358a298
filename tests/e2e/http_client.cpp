#include "http_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <utility>

namespace korvu::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

struct HttpClient::Impl {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  beast::flat_buffer buffer;
  uint16_t port;
  std::chrono::milliseconds timeout;
  std::string local_address;
};

HttpClient::HttpClient(uint16_t port, std::chrono::milliseconds timeout, std::string local_address)
    : impl_(new Impl) {
  impl_->port = port;
  impl_->timeout = timeout;
  impl_->local_address = std::move(local_address);
}

HttpClient::~HttpClient() { delete impl_; }

HttpReply HttpClient::Send(const std::string& method, const std::string& target,
                           const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
  Impl& m = *impl_;
  if (!m.socket.is_open()) {
    if (!m.local_address.empty()) {
      m.socket.open(asio::ip::tcp::v4());
      m.socket.bind({asio::ip::make_address(m.local_address), 0});
    }
    m.socket.connect({asio::ip::make_address("127.0.0.1"), m.port});
    m.buffer.clear();
  }
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(m.port));
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 << 20);
  if (method == "HEAD") parser.skip(true);

  // Write and read run as asynchronous operations so that the whole exchange has a
  // deadline: a server that never answers fails the request instead of the test run.
  // A server may answer before it has read the whole body (and then close): the reply is
  // read even when the write failed.
  std::optional<beast::error_code> read_ec;
  bool written = false;
  bhttp::async_write(m.socket, req, [&](beast::error_code, size_t) { written = true; });
  bhttp::async_read(m.socket, m.buffer, parser, [&](beast::error_code ec, size_t) { read_ec = ec; });
  m.io.restart();
  m.io.run_for(m.timeout);
  if (!read_ec) {
    m.socket.close();  // cancels both operations
    m.io.restart();
    m.io.run();
    throw std::runtime_error(method + " " + target + ": no reply within " +
                             std::to_string(m.timeout.count()) + " ms");
  }
  if (*read_ec) {
    m.socket.close();
    m.io.restart();
    m.io.run();
    throw beast::system_error(*read_ec, method + " " + target + ": the connection ended before a whole reply");
  }
  // A server that replied before reading the whole body leaves the write pending: that
  // connection cannot carry another request, and the write must end before `req` does.
  m.io.restart();
  m.io.poll();
  if (!written) {
    m.socket.close();
    m.io.restart();
    m.io.run();
  }
  auto res = parser.release();
  HttpReply out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = std::move(res.body());
  if (!res.keep_alive()) m.socket.close();
  return out;
}

}  // namespace korvu::e2e
