/*
 * Answers a request from the registered POST routes, then from the static files, and otherwise
 * with 404. Handle fills in the reply and runs a route's adapter through ErrorHandler, which turns
 * an exception into a log line and an alert instead of letting it reach the caller.
 */
#include "http/router.h"

#include "conf/globals.h"
#include "http/static_files.h"
#include "log/logger.h"
#include "log/try_catch.h"

namespace korvu::http {
namespace {

std::string_view PathOf(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// Same origin means the Origin header names the host the request was sent to.
bool SameOrigin(std::string_view origin, std::string_view host) {
  for (std::string_view scheme : {"http://", "https://"}) {
    // The match is exact, port and letter case included. Comparing the sizes first rules out an
    // origin that only begins with the host.
    if (origin.size() == scheme.size() + host.size() && origin.substr(0, scheme.size()) == scheme &&
        origin.substr(scheme.size()) == host) {
      return true;
    }
  }
  return false;
}

}  // namespace

// A second adapter for the same path replaces the first.
void Router::Post(std::string path, Adapter adapter) { routes_[std::move(path)] = std::move(adapter); }

void Router::ServeFiles(std::shared_ptr<const StaticFiles> files) { files_ = std::move(files); }

void ErrorHandler(const Adapter& adapter, const Request& req, std::string& body) {
  try {
    adapter(req, body);
  } catch (...) {
    const std::string what = log::ExceptionText(std::current_exception());
    log::Log().Errorf("服务异常: %v", log::Client(what));  // its text may quote a request
    std::string alert = "服务异常: \n地址: ";
    alert.append(PathOf(req.target));
    alert += "\n内容: ";
    alert += what;
    log::DingLogCatch(conf::ServerName(), alert, 0);
    // Drops whatever the adapter wrote before it threw; the status stays the 200 that Handle set
    // beforehand.
    body.clear();
    if (req.later != nullptr) req.later->Abandon();
  }
}

void Router::Handle(const Request& req, Response& res) const {
  const std::string_view origin = req.headers.Get("Origin");
  if (!origin.empty() && !SameOrigin(origin, req.headers.Get("Host"))) {
    res.allow_origin = true;
    // A cross-origin OPTIONS request is answered here for any path, before routes and files are
    // looked at.
    if (req.method == "OPTIONS") {
      res.status = 204;
      res.allow_headers = true;
      return;
    }
  }
  if (req.method == "POST") {
    // A path key is built only to look it up; routes are few and paths short.
    thread_local std::string path;
    path.assign(PathOf(req.target));
    auto it = routes_.find(path);
    if (it != routes_.end()) {
      res.status = 200;
      res.content_type = kProtobufType;
      ErrorHandler(it->second, req, res.body);
      return;
    }
  }
  // A POST whose path has no route also comes here. The target is passed with its query, which the
  // route lookup leaves out.
  if (files_ && files_->Serve(req.method, req.target, res)) return;
  res.status = 404;
  res.content_type = "text/plain";
  res.body = "404 page not found";
}

}  // namespace korvu::http
