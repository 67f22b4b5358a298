#include "game/api.h"

#include "game/api_tasks.h"

#include <mutex>
#include <string>

#include "conf/globals.h"
#include "game/bet_info.h"
#include "game/market.h"
#include "game/spin_plan.h"
#include "game/token.h"
#include "log/logger.h"
#include "util/money.h"
#include "util/base32.h"
#include "util/identity.h"

namespace korvu::game {

using log::Log;
using Route = util::Metrics::Route;
using Outcome = util::Metrics::Outcome;

namespace {
constexpr std::string_view kIdempotencyKey = "Idempotency-Key";
}  // namespace

void Api::SetMarket(const conf::MarketRules& rules, double rtp) {
  market_ = rules;
  rtp_ = rtp;
  bet_table_ = rules.MaxStake > 0 ? BetTableUpTo(BetInfo, rules.MaxStake) : std::string();
}

bool Api::AdmitSignIn(std::string_view remote) {
  if (sign_in_gate_ == nullptr) return true;
  uint64_t held_back = 0;
  switch (sign_in_gate_->Admit(remote)) {
    case SignInGate::Verdict::kAdmitted:
      return true;
    case SignInGate::Verdict::kUntracked:
      metrics_.SignInUntracked();
      if (untracked_log_.Allow(held_back)) {
        Log().Warnf("sign-in rate: too many client addresses to track; %s admitted untracked (and %d more)",
                    SignInGate::KeyOf(remote), static_cast<int64_t>(held_back));
      }
      return true;
    case SignInGate::Verdict::kLimited:
      break;
  }
  metrics_.Request(Route::kAuth, Outcome::kSignInRate);
  if (limited_log_.Allow(held_back)) {
    Log().Warnf("sign-in refused: %s is over its sign-in rate (and %d more refused)", SignInGate::KeyOf(remote),
                static_cast<int64_t>(held_back));
  }
  return false;
}

void Api::RefuseFull() {
  metrics_.Request(Route::kAuth, Outcome::kSessionsFull);
  uint64_t held_back = 0;
  if (full_log_.Allow(held_back)) {
    Log().Warnf("sign-in refused: the session store holds its cap of live sessions (and %d more refused)",
                static_cast<int64_t>(held_back));
  }
}

// Sign-in: the next user id, then the fresh session stored under it.
struct Api::AuthTask final : RouteTask<auth2::AuthReq, auth2::AuthRet> {
  using RouteTask::RouteTask;
  // uids a sign-in tries when the ones it is given are held by live sessions (a shared store
  // whose counter was lost or reset); the store moves its counter further each time.
  static constexpr int kUidTries = 40;
  std::string token, uid;
  int tries = 0;

  void Identified() override {}
  void Refuse() {
    auth2::AuthRet none;  // a sign-in without a player, which the client reports and retries
    Finish(none);
  }
  static void OnUid(void* ctx, player::SessionStore::Result r, int64_t id) {
    auto& t = *static_cast<AuthTask*>(ctx);
    if (r != player::SessionStore::Result::kOk) {
      Log().Errorf("session store %s: sign-in %s", player::SessionStore::Name(r), log::Client(t.req->gametype()));
      return t.Refuse();
    }
    t.uid = std::to_string(id);
    // A game type that no game request could ever present identifies nothing, so nothing is
    // kept for it.
    if (!util::IdentityFieldValid(t.req->gametype())) return t.Answer();
    player::Session fresh = player::Session::Fresh(t.req->gametype(), t.uid, t.token);
    fresh.market = TermsOf(t.api.market_, util::NowMillis());
    // A new player's bet is one the market allows, so that game info never proposes a stake
    // the server would refuse.
    if (fresh.market.max_stake_nano > 0 && fresh.bet_nano > fresh.market.max_stake_nano) {
      fresh.bet_nano = fresh.market.max_stake_nano;
    }
    t.api.store_.CreateAsync(fresh, {&AuthTask::OnCreated, &t});
  }
  static void OnCreated(void* ctx, player::SessionStore::Result r, int64_t) {
    auto& t = *static_cast<AuthTask*>(ctx);
    if (r == player::SessionStore::Result::kTaken && ++t.tries < kUidTries) {
      Log().Errorf("sign-in: uid %s is held by a live session: the store's uid counter was lost or reset; taking another", t.uid);
      return t.api.store_.NextUidAsync({&AuthTask::OnUid, &t});
    }
    if (r == player::SessionStore::Result::kFull) {
      t.api.RefuseFull();
      return t.Refuse();
    }
    if (r != player::SessionStore::Result::kOk) {
      Log().Errorf("session store %s: sign-in %s %s", player::SessionStore::Name(r), log::Client(t.req->gametype()),
                   t.uid);
      return t.Refuse();
    }
    t.Answer();
  }
  void Answer() {
    auth2::AuthRet ret;
    ret.mutable_user()->set_uid(uid);
    ret.mutable_user()->set_gametype(req->gametype());
    ret.set_token(token);
    api.metrics_.SignIn();
    api.metrics_.Request(Route::kAuth, Outcome::kAnswered);
    Finish(ret);
  }
};

void Api::AuthAsync(const util::Headers& /*headers*/, const auth2::AuthReq& req, std::string_view remote,
                    Done<auth2::AuthRet> done) {
  // A refused sign-in gets the reply without a player, which the client reports and retries.
  if (!AdmitSignIn(remote)) {
    auth2::AuthRet none;
    std::string fixed;
    return done.fn(done.ctx, &none, fixed);
  }
  auto run = [](AuthTask& t) {
    t.token = NewToken();
    t.api.store_.NextUidAsync({&AuthTask::OnUid, &t});
  };
  Launch<AuthTask>(run, Route::kAuth, "auth", req, done);
}

bool Api::Identify(Caller& c, const util::Headers& headers, Route route, const char* uid_error,
                   GameTypeCheck check, bool keyed) {
  // Each header is looked up once, for its first value and whether it is given twice.
  bool uid_twice = false, gt_twice = false, token_twice = false, key_twice = false;
  c.uid = headers.GetOnce("uid", uid_twice);
  if (c.uid.empty() && !uid_twice) {
    Log().Warnf(uid_error);
    metrics_.Request(route, Outcome::kNoUid);
    return false;
  }
  c.outcome = Caller::kWrongToken;
  const std::string_view token = c.token = headers.GetOnce("token", token_twice);
  c.game_type = headers.GetOnce("gt", gt_twice);
  if (keyed) c.receipt_key = headers.GetOnce(kIdempotencyKey, key_twice);
  // Values that could never have been issued are neither looked up nor repeated anywhere; a
  // repeat key is held to the same bounds, since it is stored.
  if (uid_twice || gt_twice || token_twice || !util::IdentityFieldValid(c.uid) ||
      !util::IdentityFieldValid(c.game_type) || !util::IdentityFieldValid(token) ||
      (keyed && (key_twice || !util::IdentityFieldValid(c.receipt_key)))) {
    Log().Warn("token error");
    metrics_.Request(route, Outcome::kFailedIdentification);
    return false;
  }
  if (check != GameTypeCheck::kNone && c.game_type != conf::GameType) {
    if (check == GameTypeCheck::kWithValues) {
      Log().Warnf("gameType error \n %s %s", log::Client(c.game_type), conf::GameType);
    } else {
      Log().Warnf("gameType error \n");
    }
    c.outcome = Caller::kWrongGameType;
    metrics_.Request(route, Outcome::kWrongGameType);
    return false;
  }
  return true;
}

bool Api::NoteLoad(Caller& c, Route route, const char* request) {
  switch (c.loaded.result) {
    case player::SessionStore::Result::kOk:
      c.outcome = Caller::kOk;
      return true;
    case player::SessionStore::Result::kNotFound:
      c.outcome = Caller::kWrongToken;
      Log().Warn("token error", log::Client(c.uid), log::Client(c.game_type));
      metrics_.Request(route, Outcome::kFailedIdentification);
      return false;
    default:
      c.outcome = Caller::kUnavailable;
      metrics_.Request(route, Outcome::kStoreBusy);
      if (c.Late()) {
        Log().Warnf("request past its deadline: %s refused, nothing done %s %s", request, log::Client(c.game_type),
                    log::Client(c.uid));
      } else {
        Log().Errorf("session store %s: load %s %s %s", player::SessionStore::Name(c.loaded.result), request,
                     log::Client(c.game_type), log::Client(c.uid));
      }
      return false;
  }
}

void Api::NoteSave(Caller& c, const char* request, player::SessionStore::Result r) {
  if (r == player::SessionStore::Result::kOk) return;
  if (r == player::SessionStore::Result::kConflict) {
    // Another instance saved this player first: the usual race of a shared store, counted
    // rather than logged; the caller plays the request again from what was stored.
    metrics_.StoreConflict();
    return;
  }
  Log().Errorf("session store %s: save %s %s %s", player::SessionStore::Name(r), request, log::Client(c.game_type),
               log::Client(c.uid));
}

// Game info: the player's state, once purchases nobody can pay for any more are dropped.
struct Api::InfoTask final : RouteTask<slot::GetInfoReq, slot::GetInfoRet> {
  using RouteTask::RouteTask;

  void Identified() override {
    if (c.outcome != Caller::kOk) return Answer(false);
    // Bought features that neither pool alone can pay for any more are dropped.
    player::Session& s = c.session();
    const int64_t pending = s.free_sp_count;
    DropUnaffordablePurchases(s);
    if (s.free_sp_count != pending) return api.SaveThen(*this, nullptr);
    Answer(true);
  }
  void Saved(player::SessionStore::Result saved) override {
    if (saved != player::SessionStore::Result::kOk) {
      api.metrics_.Request(Route::kGetInfo, saved == player::SessionStore::Result::kUnknown ? Outcome::kStoreUnknown
                                                                                           : Outcome::kStoreBusy);
    }
    Answer(saved == player::SessionStore::Result::kOk);
  }
  void Answer(bool ok) {
    // Reused by the thread (filled and answered in one go): its texts keep their room from
    // one reply to the next.
    thread_local slot::GetInfoRet ret;
    ret.Clear();
    if (!ok) return Finish(ret);
    api.metrics_.Request(Route::kGetInfo, Outcome::kAnswered);
    const player::Session& s = c.session();
    // Texts are assigned in place: set_x(data, size) would build a temporary string first
    // (for the bet table, an allocation and a copy of 4 KiB on every request).
    ret.mutable_uid()->assign(c.uid);
    ret.set_balance(util::CreditsOf(s.GetBalance()));
    ret.set_freespcount(s.fg_count);
    ret.set_bet(util::CreditsOf(s.bet_nano));
    ret.set_buybonus(BuyBonus);
    ret.set_rate(CurrencyRate);
    ret.mutable_currency()->assign(Currency);
    ret.set_pic(s.pic);
    if (api.bet_table_.empty()) {
      ret.mutable_betinfo()->assign(BetInfo);
    } else {
      ret.mutable_betinfo()->assign(api.bet_table_);
    }
    ret.set_customdata(s.data);
    ret.set_select(static_cast<int32_t>(s.select));
    TellRules(api.market_, s.market, api.rtp_, util::NowMillis(), ret);
    Finish(ret);
  }
};

void Api::GetInfoAsync(const util::Headers& headers, const slot::GetInfoReq& req, Done<slot::GetInfoRet> done) {
  auto run = [&](InfoTask& t) {
    Start(t, headers, "GetInfo uid error \n", GameTypeCheck::kWithValues, false, player::SessionStore::Parts::kCells);
  };
  Launch<InfoTask>(run, Route::kGetInfo, "getInfo", req, done);
}

// The heartbeat: a successful identification is the lookup that keeps the session alive.
struct Api::HeartTask final : RouteTask<slot::HeartReq, slot::HeartRet> {
  using RouteTask::RouteTask;

  void Identified() override {
    thread_local slot::HeartRet ret;  // reused by the thread: filled and answered in one go
    ret.set_code(0);
    // Always present, empty: the reply is the two bytes 0x12 0x00. Cleared in place: clearing
    // the whole reply would free the inner message and allocate it again on every beat.
    ret.mutable_info()->Clear();
    if (c.outcome == Caller::kOk) api.metrics_.Request(Route::kHeart, Outcome::kAnswered);
    Finish(ret);
  }
};

void Api::HeartAsync(const util::Headers& headers, const slot::HeartReq& req, Done<slot::HeartRet> done) {
  // The heartbeat reads nothing of the session: finding it is all the work.
  auto run = [&](HeartTask& t) {
    Start(t, headers, "Spin uid error \n", GameTypeCheck::kNone, false, player::SessionStore::Parts::kNone);
  };
  Launch<HeartTask>(run, Route::kHeart, "heart", req, done);
}

}  // namespace korvu::game
