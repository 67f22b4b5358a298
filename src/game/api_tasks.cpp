// How a request waits for the store: its steps, and the blocking form of the handlers.
#include "game/api_tasks.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "conf/globals.h"
#include "log/logger.h"
#include "log/try_catch.h"

namespace korvu::game {

using Route = util::Metrics::Route;

void Api::Start(Task& t, const util::Headers& headers, const char* uid_error, GameTypeCheck check, bool keyed,
                player::SessionStore::Parts parts) {
  if (!Identify(t.c, headers, t.route, uid_error, check, keyed)) return t.Identified();
  // Only a session that sign-in created, presented with its own token, is found; a failed
  // identification creates, stores and refreshes nothing.
  t.c.deadline = headers.Deadline();
  Load(t, parts);
}

void Api::Reload(Task& t) {
  // A spin played again still holds its first load, and with it its turn on the player: it
  // is let go before the player is loaded again.
  t.c.loaded.hold.reset();
  Load(t, player::SessionStore::Parts::kAll);
}

void Api::Load(Task& t, player::SessionStore::Parts parts) {
  t.parts = parts;
  if (t.c.Late()) {  // nothing starts once the client may have given up
    player::SessionStore::Loaded late = player::SessionStore::Unavailable();
    return OnLoaded(&t, late);
  }
  store_.LoadPartsAsync(t.c.game_type, t.c.uid, t.c.token, t.c.receipt_key, parts, t.c.deadline,
                        {&Api::OnLoaded, &t});
}

void Api::SaveThen(Task& t, const player::SessionStore::Receipt* receipt, std::string_view record) {
  // Nothing is stored once the client (or the proxy in front) may have given up: a settlement
  // it never hears of would be charged, and a retry without the same key charged again.
  if (t.c.Late()) {
    log::Log().Warnf("request past its deadline: %s refused, nothing stored %s %s", t.request,
                     log::Client(t.c.game_type), log::Client(t.c.uid));
    return t.Saved(player::SessionStore::Result::kUnavailable);
  }
  store_.SaveAsync(*t.c.loaded.hold, t.c.session(), receipt, {&Api::OnSaved, &t}, record);
}

// A step that runs after the handler returned has no recovery guard above it: it gets its
// own, which logs as the guard does and answers the empty body.
template <typename Step>
void Api::Guarded(Task& t, bool later, Step step) {
  if (!later) return step();  // the router's guard is above
  try {
    step();
  } catch (...) {
    const std::string what = log::ExceptionText(std::current_exception());
    log::Log().Errorf("服务异常: %v", log::Client(what));
    log::DingLogCatch(conf::ServerName(), "服务异常: \n内容: " + what, 0);
    t.Failed();
  }
}

void Api::OnLoaded(void* ctx, player::SessionStore::Loaded& loaded) {
  Task& t = *static_cast<Task*>(ctx);
  Guarded(t, !t.api.store_.CompletesInline(), [&t, &loaded] {
    t.c.loaded = std::move(loaded);
    t.api.NoteLoad(t.c, t.route, t.request);
    t.Identified();
  });
}

void Api::OnSaved(void* ctx, player::SessionStore::Result r, int64_t /*value*/) {
  Task& t = *static_cast<Task*>(ctx);
  Guarded(t, !t.api.store_.CompletesInline(), [&t, r] {
    t.api.NoteSave(t.c, t.request, r);
    t.Saved(r);
  });
}

namespace {

// The blocking form: waits for the completion when the store does not complete inline.
template <typename Ret>
struct Blocking {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Ret ret;
  std::string fixed;
  static void Fn(void* ctx, Ret* ret, std::string& fixed) {
    auto& b = *static_cast<Blocking*>(ctx);
    std::lock_guard<std::mutex> lock(b.mu);
    if (ret != nullptr) b.ret = std::move(*ret);
    b.fixed = std::move(fixed);
    b.done = true;
    b.cv.notify_all();
  }
  Api::Done<Ret> Callback() { return {&Fn, this}; }
  // The reply; kept bytes handed over through `out` when given, else decoded.
  Ret Get(std::string* out) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return done; });  // every store step has a deadline of its own
    if (!fixed.empty()) {
      if (out != nullptr) {
        *out = std::move(fixed);
      } else {
        ret.ParseFromString(fixed);
      }
    }
    return std::move(ret);
  }
};

}  // namespace

auth2::AuthRet Api::Auth(const util::Headers& headers, const auth2::AuthReq& req, std::string_view remote) {
  Blocking<auth2::AuthRet> b;
  AuthAsync(headers, req, remote, b.Callback());
  return b.Get(nullptr);
}

slot::GetInfoRet Api::GetInfo(const util::Headers& headers, const slot::GetInfoReq& req) {
  Blocking<slot::GetInfoRet> b;
  GetInfoAsync(headers, req, b.Callback());
  return b.Get(nullptr);
}

slot::HeartRet Api::Heart(const util::Headers& headers, const slot::HeartReq& req) {
  Blocking<slot::HeartRet> b;
  HeartAsync(headers, req, b.Callback());
  return b.Get(nullptr);
}

slot::SpinRet Api::Spin(const util::Headers& headers, const slot::SpinReq& req, std::string* fixed) {
  Blocking<slot::SpinRet> b;
  SpinAsync(headers, req, b.Callback());
  return b.Get(fixed);
}

slot::BuyFreeRet Api::BuyFree(const util::Headers& headers, const slot::BuyFreeReq& req, std::string* fixed) {
  Blocking<slot::BuyFreeRet> b;
  BuyFreeAsync(headers, req, b.Callback());
  return b.Get(fixed);
}

slot::GetFreeInfoRet Api::GetFreeInfo(const util::Headers& headers, const slot::GetFreeInfoReq& req) {
  Blocking<slot::GetFreeInfoRet> b;
  GetFreeInfoAsync(headers, req, b.Callback());
  return b.Get(nullptr);
}

slot::HistoryRet Api::History(const util::Headers& headers, const slot::HistoryReq& req) {
  Blocking<slot::HistoryRet> b;
  HistoryAsync(headers, req, b.Callback());
  return b.Get(nullptr);
}

}  // namespace korvu::game
