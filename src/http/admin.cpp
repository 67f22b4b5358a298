/*
 * Routes by exact path and calls the readiness or metrics callback afresh for each request that
 * needs it.
 */
#include "http/admin.h"

namespace korvu::http {

void AdminHandler::Handle(const Request& req, Response& res) const {
  // With no '?', find returns npos and the whole target is kept; "/readyz?x=1" becomes "/readyz".
  const std::string_view path = req.target.substr(0, req.target.find('?'));
  res.content_type = "text/plain; charset=utf-8";
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 404;
    res.body = "404 page not found";
    return;
  }
  if (path == "/healthz") {
    res.status = 200;
    res.body = "ok\n";
  } else if (path == "/readyz") {
    // Asked once, so the status and the body agree even if readiness changes meanwhile.
    const bool ready = ready_();
    res.status = ready ? 200 : 503;
    res.body = ready ? "ready\n" : "not ready\n";
  } else if (path == "/metrics") {
    res.status = 200;
    res.content_type = "text/plain; version=0.0.4; charset=utf-8";
    res.body = metrics_();
  } else {
    res.status = 404;
    res.body = "404 page not found";
  }
}

}  // namespace korvu::http
