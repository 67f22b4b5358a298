#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/headers.h"

namespace korvu::http {

class StaticFiles;

// A reply that may be finished after the adapter has returned (a handler waiting for the
// session store). An adapter that may finish later calls Expect() before it starts, fills
// Body() and then calls Finish() exactly once, from any thread; the connection keeps the
// request (its headers included) until then and writes the reply on its own loop.
class Deferred {
 public:
  virtual ~Deferred() = default;
  virtual std::string& Body() = 0;
  virtual void Expect() = 0;
  virtual void Finish() = 0;
  // The adapter threw before it finished: the reply (an empty body) is written now.
  virtual void Abandon() = 0;
};

// A request as the router sees it, independent of the HTTP library.
struct Request {
  std::string_view method;
  std::string_view target;  // path, possibly with a query string
  const util::Headers& headers;
  std::string_view body;
  // Why the body could not be read (for example it is over the size limit); empty when
  // the body was read whole.
  std::string_view read_error;
  // The client's address as text ("127.0.0.1", "::1"); empty when it could not be read.
  std::string_view remote;
  // Set when the reply may be finished later (see Deferred); without it an adapter finishes
  // before it returns.
  Deferred* later = nullptr;
};

// The reply the router builds.
struct Response {
  int status = 200;
  std::string_view content_type;
  std::string body;
  bool allow_origin = false;   // send Access-Control-Allow-Origin: *
  bool allow_headers = false;  // send Access-Control-Allow-Headers: *
  void Reset() {
    status = 200;
    content_type = {};
    body.clear();
    allow_origin = allow_headers = false;
  }
};

// Turns one routed request into the reply body. Adapters never fail towards the router;
// an exception that escapes one is caught by the recovery guard.
using Adapter = std::function<void(const Request& req, std::string& body)>;

inline constexpr std::string_view kProtobufType = "application/x-protobuf";

// What a server answers requests with.
class Handler {
 public:
  virtual ~Handler() = default;
  // Fills the reply; never throws.
  virtual void Handle(const Request& req, Response& res) const = 0;
};

// Routes POST requests by exact path, behind the cross-origin layer and the recovery
// guard:
// - a request with an Origin header naming another host gets Access-Control-Allow-Origin
//   "*"; such an OPTIONS request is a preflight, answered 204 with both CORS headers;
// - a POST to a bound path runs its adapter: status 200, protobuf content type;
// - a GET or HEAD of a file under the web root, when one is set, gets that file;
// - everything else gets 404.
class Router final : public Handler {
 public:
  void Post(std::string path, Adapter adapter);
  // Serves the files of a directory beside the routes (none by default).
  void ServeFiles(std::shared_ptr<const StaticFiles> files);
  void Handle(const Request& req, Response& res) const override;

 private:
  std::unordered_map<std::string, Adapter> routes_;
  std::shared_ptr<const StaticFiles> files_;
};

// The recovery guard: runs the adapter and, should it throw, logs "服务异常: <what>" at
// error level, passes the alert text to DingLogCatch, and leaves an empty body (the
// client gets status 200 with nothing in it). The server goes on serving.
void ErrorHandler(const Adapter& adapter, const Request& req, std::string& body);

}  // namespace korvu::http
