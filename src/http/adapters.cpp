#include "http/adapters.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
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

// The reply's bytes: kept bytes of an earlier reply as they are, else the message encoded;
// none after a handler failed.
template <typename Ret>
void Encode(Ret* ret, std::string& fixed, std::string& body) {
  if (ret == nullptr) return body.clear();
  if (!fixed.empty()) {
    body = std::move(fixed);
    return;
  }
  if constexpr (std::is_same_v<Ret, slot::GetInfoRet>) {
    EncodeGetInfoRet(*ret, body);
  } else {
    ret->SerializeToString(&body);
  }
}

// The reply's place for a caller without a connection to finish it later (tools, tests):
// the adapter waits for it on its own thread. Finished inline with the memory store.
class WaitHere final : public Deferred {
 public:
  explicit WaitHere(std::string& body) : body_(body) {}
  std::string& Body() override { return body_; }
  void Expect() override {}
  void Finish() override {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void Abandon() override { Finish(); }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_; });  // the store's every step has a deadline
  }

 private:
  std::string& body_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Every handler answers through a Deferred: the connection's, or one the adapter waits on.
template <typename Ret>
void Complete(void* ctx, Ret* ret, std::string& fixed) {
  auto* later = static_cast<Deferred*>(ctx);
  Encode(ret, fixed, later->Body());
  later->Finish();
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
    // The handler answers through a completion: at once (the memory store), or later from
    // the store's loop, when the connection writes the reply.
    if (r.later != nullptr) {
      r.later->Expect();
      return handler(r, req, game::Api::Done<Ret>{&Complete<Ret>, r.later});
    }
    WaitHere here(body);
    handler(r, req, game::Api::Done<Ret>{&Complete<Ret>, &here});
    here.Wait();
  };
}

}  // namespace

void SetupRouter(Router& router, game::Api& api) {
  router.Post("/auth/auth", MakeAdapter<auth2::AuthReq, auth2::AuthRet, FailureStyle::kPlain>(
                                util::Metrics::Route::kAuth,
                                [&api](const Request& r, const auth2::AuthReq& q, game::Api::Done<auth2::AuthRet> d) {
                                  api.AuthAsync(r.headers, q, r.remote, d);
                                }));
  router.Post("/korvu/slot/spin", MakeAdapter<slot::SpinReq, slot::SpinRet, FailureStyle::kSpin>(
                                      util::Metrics::Route::kSpin,
                                      [&api](const Request& r, const slot::SpinReq& q, game::Api::Done<slot::SpinRet> d) {
                                        api.SpinAsync(r.headers, q, d);
                                      }));
  router.Post("/korvu/slot/getInfo",
              MakeAdapter<slot::GetInfoReq, slot::GetInfoRet, FailureStyle::kGetInfo>(
                  util::Metrics::Route::kGetInfo,
                  [&api](const Request& r, const slot::GetInfoReq& q, game::Api::Done<slot::GetInfoRet> d) {
                    api.GetInfoAsync(r.headers, q, d);
                  }));
  router.Post("/korvu/slot/getFreeInfo",
              MakeAdapter<slot::GetFreeInfoReq, slot::GetFreeInfoRet, FailureStyle::kPlain>(
                  util::Metrics::Route::kGetFreeInfo,
                  [&api](const Request& r, const slot::GetFreeInfoReq& q, game::Api::Done<slot::GetFreeInfoRet> d) {
                    api.GetFreeInfoAsync(r.headers, q, d);
                  }));
  router.Post("/korvu/slot/buyFree",
              MakeAdapter<slot::BuyFreeReq, slot::BuyFreeRet, FailureStyle::kPlain>(
                  util::Metrics::Route::kBuyFree,
                  [&api](const Request& r, const slot::BuyFreeReq& q, game::Api::Done<slot::BuyFreeRet> d) {
                    api.BuyFreeAsync(r.headers, q, d);
                  }));
  router.Post("/korvu/slot/history",
              MakeAdapter<slot::HistoryReq, slot::HistoryRet, FailureStyle::kSpin>(
                  util::Metrics::Route::kHistory,
                  [&api](const Request& r, const slot::HistoryReq& q, game::Api::Done<slot::HistoryRet> d) {
                    api.HistoryAsync(r.headers, q, d);
                  }));
  router.Post("/korvu/slot/heart",
              MakeAdapter<slot::HeartReq, slot::HeartRet, FailureStyle::kPlain>(
                  util::Metrics::Route::kHeart,
                  [&api](const Request& r, const slot::HeartReq& q, game::Api::Done<slot::HeartRet> d) {
                    api.HeartAsync(r.headers, q, d);
                  }));
}

}  // namespace korvu::http
