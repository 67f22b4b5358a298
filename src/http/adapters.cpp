#include "http/adapters.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <optional>
#include <type_traits>
#include <utility>

#include "http/field_budget.h"
#include "http/reply_wire.h"
#include "log/async_writer.h"
#include "log/logger.h"
#include "util/metrics.h"

namespace korvu::http {
namespace {

using log::Log;

// The largest body decoded into the thread's reused message (real requests are a few
// dozen bytes).
constexpr size_t kReusedMessageBodyBytes = 4096;

constexpr std::string_view kDecodeError = "proto: cannot parse invalid wire-format data";

// What differs between the adapters of the routes.
enum class FailureStyle {
  kPlain,    // the failure reply is the empty message
  kSpin,     // the failure reply carries the failure in `err`
  kGetInfo,  // as kPlain, and a decoding failure is also written to standard error
};

// "2006/01/02 15:04:05 unmarshal body error <reason>" on standard error.
void PrintDecodeFailure(std::string_view reason) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = stamp;
  line += " unmarshal body error ";
  line.append(reason);
  line += '\n';
  log::StderrChannel().Write(line);  // queued: a slow standard error never holds up a request
}

template <typename Req, typename Ret, FailureStyle kStyle, typename Handler>
Adapter MakeAdapter(util::Metrics::Route route, Handler handler) {
  return [route, handler](const Request& r, std::string& body) {
    if (!r.read_error.empty()) {
      util::Metrics::Process().Request(route, util::Metrics::Outcome::kBadBody);
      Log().Warn("read body error", r.read_error);
      Ret fail;
      if constexpr (kStyle == FailureStyle::kSpin) fail.set_err("read body error");
      fail.SerializeToString(&body);
      return;
    }
    // The request message is reused by the thread: decoding then allocates only for
    // fields the previous request did not have room for. A message keeps the capacity of
    // its repeated and unknown fields after Clear, so a larger body is decoded into a
    // message of its own, freed with the request; what a small body can grow stays small.
    thread_local Req reused;
    std::optional<Req> own;
    const bool small = r.body.size() <= kReusedMessageBodyBytes;
    Req& req = small ? reused : own.emplace();
    req.Clear();
    // A body with more fields than any request holds is refused before it is decoded.
    if (!(small || WithinFieldBudget(r.body, Req::descriptor())) ||
        !req.ParseFromArray(r.body.data(), static_cast<int>(r.body.size()))) {
      util::Metrics::Process().Request(route, util::Metrics::Outcome::kBadBody);
      Log().Warn("unmarshal body error", kDecodeError);
      if constexpr (kStyle == FailureStyle::kGetInfo) PrintDecodeFailure(kDecodeError);
      Ret fail;
      if constexpr (kStyle == FailureStyle::kSpin) fail.set_err("unmarshal body error");
      fail.SerializeToString(&body);
      return;
    }
    // A handler that may answer with bytes kept from an earlier reply (a repeated request)
    // puts them in `fixed`, which is then sent as it is.
    std::string fixed;
    Ret ret = [&] {
      if constexpr (std::is_invocable_v<Handler, const Request&, const Req&, std::string*>) {
        return handler(r, req, &fixed);
      } else {
        return handler(r, req);
      }
    }();
    if (!fixed.empty()) {
      body = std::move(fixed);
      return;
    }
    if constexpr (std::is_same_v<Ret, slot::GetInfoRet>) {
      EncodeGetInfoRet(ret, body);
    } else {
      ret.SerializeToString(&body);
    }
  };
}

}  // namespace

void SetupRouter(Router& router, game::Api& api) {
  router.Post("/auth/auth",
              MakeAdapter<auth2::AuthReq, auth2::AuthRet, FailureStyle::kPlain>(
                  util::Metrics::Route::kAuth,
                  [&api](const Request& r, const auth2::AuthReq& q) { return api.Auth(r.headers, q, r.remote); }));
  router.Post("/korvu/slot/spin",
              MakeAdapter<slot::SpinReq, slot::SpinRet, FailureStyle::kSpin>(
                  util::Metrics::Route::kSpin,
                  [&api](const Request& r, const slot::SpinReq& q, std::string* fixed) {
                    return api.Spin(r.headers, q, fixed);
                  }));
  router.Post("/korvu/slot/getInfo",
              MakeAdapter<slot::GetInfoReq, slot::GetInfoRet, FailureStyle::kGetInfo>(
                  util::Metrics::Route::kGetInfo,
                  [&api](const Request& r, const slot::GetInfoReq& q) {
                    return api.GetInfo(r.headers, q);
                  }));
  router.Post("/korvu/slot/getFreeInfo",
              MakeAdapter<slot::GetFreeInfoReq, slot::GetFreeInfoRet, FailureStyle::kPlain>(
                  util::Metrics::Route::kGetFreeInfo,
                  [&api](const Request& r, const slot::GetFreeInfoReq& q) {
                    return api.GetFreeInfo(r.headers, q);
                  }));
  router.Post("/korvu/slot/buyFree",
              MakeAdapter<slot::BuyFreeReq, slot::BuyFreeRet, FailureStyle::kPlain>(
                  util::Metrics::Route::kBuyFree,
                  [&api](const Request& r, const slot::BuyFreeReq& q, std::string* fixed) {
                    return api.BuyFree(r.headers, q, fixed);
                  }));
  router.Post("/korvu/slot/history",
              MakeAdapter<slot::HistoryReq, slot::HistoryRet, FailureStyle::kSpin>(
                  util::Metrics::Route::kHistory,
                  [&api](const Request& r, const slot::HistoryReq& q) { return api.History(r.headers, q); }));
  router.Post("/korvu/slot/heart",
              MakeAdapter<slot::HeartReq, slot::HeartRet, FailureStyle::kPlain>(
                  util::Metrics::Route::kHeart,
                  [&api](const Request& r, const slot::HeartReq& q) { return api.Heart(r.headers, q); }));
}

}  // namespace korvu::http
