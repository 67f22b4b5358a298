#include "game/api.h"

#include <mutex>
#include <string>

#include "conf/globals.h"
#include "game/bet_info.h"
#include "game/spin_plan.h"
#include "game/token.h"
#include "log/logger.h"
#include "util/identity.h"

namespace korvu::game {

using log::Log;
using Route = util::Metrics::Route;
using Outcome = util::Metrics::Outcome;

namespace {
constexpr std::string_view kIdempotencyKey = "Idempotency-Key";
}  // namespace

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

auth2::AuthRet Api::Auth(const util::Headers& /*headers*/, const auth2::AuthReq& req, std::string_view remote) {
  // A refused sign-in gets the reply without a player, which the client reports and retries.
  if (!AdmitSignIn(remote)) return {};
  const std::string token = NewToken();
  int64_t id = 0;
  if (const auto r = store_.NextUid(id); r != player::SessionStore::Result::kOk) {
    Log().Errorf("session store %s: sign-in %s", player::SessionStore::Name(r), log::Client(req.gametype()));
    return {};  // a sign-in without a player, which the client reports and retries
  }
  const std::string uid = std::to_string(id);
  // A game type that no game request could ever present identifies nothing, so nothing is
  // kept for it.
  if (util::IdentityFieldValid(req.gametype())) {
    const auto r = store_.Create(player::Session::Fresh(req.gametype(), uid, token));
    if (r == player::SessionStore::Result::kFull) {
      RefuseFull();
      return {};
    }
    if (r != player::SessionStore::Result::kOk) {
      Log().Errorf("session store %s: sign-in %s %s", player::SessionStore::Name(r), log::Client(req.gametype()), uid);
      return {};
    }
  }
  auth2::AuthRet ret;
  ret.mutable_user()->set_uid(uid);
  ret.mutable_user()->set_gametype(req.gametype());
  ret.set_token(token);
  metrics_.SignIn();
  metrics_.Request(Route::kAuth, Outcome::kAnswered);
  return ret;
}

Api::Caller Api::Identify(const util::Headers& headers, Route route, const char* request,
                          const char* uid_error, GameTypeCheck check, bool keyed) {
  Caller c;
  c.uid = util::GetUid(headers);
  if (c.uid.empty() && !headers.Repeated("uid")) {
    Log().Warnf(uid_error);
    metrics_.Request(route, Outcome::kNoUid);
    return c;
  }
  c.outcome = Caller::kWrongToken;
  const std::string_view token = c.token = util::GetToken(headers);
  c.game_type = util::GetGameType(headers);
  if (keyed) c.receipt_key = headers.Get(kIdempotencyKey);
  // Values that could never have been issued are neither looked up nor repeated anywhere; a
  // repeat key is held to the same bounds, since it is stored.
  if (headers.Repeated("uid") || headers.Repeated("gt") || headers.Repeated("token") ||
      !util::IdentityFieldValid(c.uid) || !util::IdentityFieldValid(c.game_type) ||
      !util::IdentityFieldValid(token) ||
      (keyed && (headers.Repeated(kIdempotencyKey) || !util::IdentityFieldValid(c.receipt_key)))) {
    Log().Warn("token error");
    metrics_.Request(route, Outcome::kFailedIdentification);
    return c;
  }
  if (check != GameTypeCheck::kNone && c.game_type != conf::GameType) {
    if (check == GameTypeCheck::kWithValues) {
      Log().Warnf("gameType error \n %s %s", log::Client(c.game_type), conf::GameType);
    } else {
      Log().Warnf("gameType error \n");
    }
    c.outcome = Caller::kWrongGameType;
    metrics_.Request(route, Outcome::kWrongGameType);
    return c;
  }
  // Only a session that sign-in created, presented with its own token, is found; a failed
  // identification creates, stores and refreshes nothing.
  Load(c, route, request);
  return c;
}

bool Api::Load(Caller& c, Route route, const char* request) {
  // A spin played again still holds its first load, and with it this instance's lock on the
  // player, which is not re-entrant: it is let go before the player is loaded again.
  c.loaded.hold.reset();
  c.loaded = store_.Load(c.game_type, c.uid, c.token, c.receipt_key);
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
      Log().Errorf("session store %s: load %s %s %s", player::SessionStore::Name(c.loaded.result),
                   request, log::Client(c.game_type), log::Client(c.uid));
      return false;
  }
}

player::SessionStore::Result Api::Save(Caller& c, const char* request,
                                       const player::SessionStore::Receipt* receipt) {
  const auto r = store_.Save(*c.loaded.hold, c.session(), receipt);
  if (r == player::SessionStore::Result::kOk) return r;
  if (r == player::SessionStore::Result::kConflict) {
    // Another instance saved this player first: the usual race of a shared store, counted
    // rather than logged; the caller plays the request again from what was stored.
    metrics_.StoreConflict();
    return r;
  }
  Log().Errorf("session store %s: save %s %s %s", player::SessionStore::Name(r), request, log::Client(c.game_type),
               log::Client(c.uid));
  return r;
}

slot::GetInfoRet Api::GetInfo(const util::Headers& headers, const slot::GetInfoReq& /*req*/) {
  slot::GetInfoRet ret;
  Caller c = Identify(headers, Route::kGetInfo, "getInfo", "GetInfo uid error \n", GameTypeCheck::kWithValues);
  if (c.outcome != Caller::kOk) return ret;
  const std::string_view uid = c.uid;

  // Bought features that neither pool alone can pay for any more are dropped.
  player::Session& s = c.session();
  const int64_t pending = s.free_sp_count;
  DropUnaffordablePurchases(s);
  if (s.free_sp_count != pending) {
    const auto saved = Save(c, "getInfo");
    if (saved != player::SessionStore::Result::kOk) {
      metrics_.Request(Route::kGetInfo, saved == player::SessionStore::Result::kUnknown
                                            ? Outcome::kStoreUnknown
                                            : Outcome::kStoreBusy);
      return ret;
    }
  }
  metrics_.Request(Route::kGetInfo, Outcome::kAnswered);

  ret.set_uid(std::string(uid));
  ret.set_balance(s.GetBalance());
  ret.set_freespcount(s.fg_count);
  ret.set_bet(s.bet);
  ret.set_buybonus(BuyBonus);
  ret.set_rate(CurrencyRate);
  ret.set_currency(std::string(Currency));
  ret.set_pic(s.pic);
  ret.set_betinfo(std::string(BetInfo));
  ret.set_customdata(s.data);
  ret.set_select(static_cast<int32_t>(s.select));
  return ret;
}

slot::HeartRet Api::Heart(const util::Headers& headers, const slot::HeartReq& /*req*/) {
  slot::HeartRet ret;
  ret.set_code(0);
  ret.mutable_info();  // always present, empty: the reply is the two bytes 0x12 0x00
  // A successful identification is the lookup that keeps the session alive.
  Caller c = Identify(headers, Route::kHeart, "heart", "Spin uid error \n", GameTypeCheck::kNone);
  if (c.outcome != Caller::kOk) return ret;
  ret.set_code(0);
  metrics_.Request(Route::kHeart, Outcome::kAnswered);
  return ret;
}

}  // namespace korvu::game
