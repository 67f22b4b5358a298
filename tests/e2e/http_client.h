#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korvu::e2e {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A blocking HTTP/1.1 client on one keep-alive connection to 127.0.0.1:port.
//
// A request is sent once. When the connection fails before a whole reply has arrived (the
// server closed it, reset it, or sent nothing for `timeout`), Send throws and the next
// request opens a new connection: a resent spin could be played twice, and a server that
// drops connections must show as a failure, not as a silent second try. A test that means
// to retry calls Send again itself.
class HttpClient {
 public:
  // `local_address`: the loopback address the client's socket is bound to (for example
  // "127.0.0.2", to come from another client address); empty: the system's choice.
  explicit HttpClient(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                      std::string local_address = "");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpReply Send(const std::string& method, const std::string& target, const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers = {});
  HttpReply Post(const std::string& target, const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Send("POST", target, body, headers);
  }

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace korvu::e2e
