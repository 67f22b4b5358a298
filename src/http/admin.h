#pragma once

#include <functional>
#include <string>

#include "http/router.h"

namespace korvu::http {

// The operator's endpoints, on a listener of their own (never the game port):
//   GET /healthz  200 while the process serves;
//   GET /readyz   200 when `ready` says so (game files loaded, game port listening, not
//                 stopping), 503 otherwise;
//   GET /metrics  the Prometheus text exposition that `metrics` builds.
// HEAD is answered like GET without the body; everything else gets 404.
class AdminHandler final : public Handler {
 public:
  AdminHandler(std::function<bool()> ready, std::function<std::string()> metrics)
      : ready_(std::move(ready)), metrics_(std::move(metrics)) {}
  void Handle(const Request& req, Response& res) const override;

 private:
  std::function<bool()> ready_;
  std::function<std::string()> metrics_;
};

}  // namespace korvu::http
