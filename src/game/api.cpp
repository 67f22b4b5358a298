#include "game/api.h"

#include <mutex>
#include <string>

#include "conf/globals.h"
#include "game/bet_info.h"
#include "game/token.h"
#include "log/logger.h"
#include "util/identity.h"

namespace korvu::game {

using log::Log;

auth2::AuthRet Api::Auth(const util::Headers& /*headers*/, const auth2::AuthReq& req) {
  const std::string token = NewToken();
  const std::string uid = std::to_string(uid_def_.fetch_add(1, std::memory_order_relaxed) + 1);
  auth2::AuthRet ret;
  ret.mutable_user()->set_uid(uid);
  ret.mutable_user()->set_gametype(req.gametype());
  ret.set_token(token);
  // A game type that no game request could ever present identifies nothing, so nothing is
  // kept for it.
  if (util::IdentityFieldValid(req.gametype())) slots_.NewSlot(req.gametype(), uid, token);
  metrics_.SignIn();
  metrics_.Request(util::Metrics::Route::kAuth, util::Metrics::Outcome::kAnswered);
  return ret;
}

Api::Caller Api::Identify(const util::Headers& headers, util::Metrics::Route route, const char* uid_error,
                          GameTypeCheck check) {
  using Outcome = util::Metrics::Outcome;
  Caller c;
  c.uid = util::GetUid(headers);
  if (c.uid.empty() && !headers.Repeated("uid")) {
    Log().Errorf(uid_error);
    metrics_.Request(route, Outcome::kNoUid);
    return c;
  }
  c.outcome = Caller::kWrongToken;
  const std::string_view token = util::GetToken(headers);
  c.game_type = util::GetGameType(headers);
  // Values that could never have been issued are neither looked up nor repeated anywhere.
  if (headers.Repeated("uid") || headers.Repeated("gt") || headers.Repeated("token") ||
      !util::IdentityFieldValid(c.uid) || !util::IdentityFieldValid(c.game_type) ||
      !util::IdentityFieldValid(token)) {
    Log().Warn("token error");
    metrics_.Request(route, Outcome::kFailedIdentification);
    return c;
  }
  if (check != GameTypeCheck::kNone && c.game_type != conf::GameType) {
    if (check == GameTypeCheck::kWithValues) {
      Log().Errorf("gameType error \n %s %s", c.game_type, conf::GameType);
    } else {
      Log().Errorf("gameType error \n");
    }
    c.outcome = Caller::kWrongGameType;
    metrics_.Request(route, Outcome::kWrongGameType);
    return c;
  }
  // Only a session that sign-in created, presented with its own token, is found; a failed
  // identification creates, stores and refreshes nothing.
  c.session = slots_.FindSlot(c.game_type, c.uid, token);
  if (!c.session) {
    Log().Warn("token error", c.uid, c.game_type);
    metrics_.Request(route, Outcome::kFailedIdentification);
    return c;
  }
  c.work = std::unique_lock<std::mutex>(c.session->WorkMutex());
  c.outcome = Caller::kOk;
  return c;
}

slot::GetInfoRet Api::GetInfo(const util::Headers& headers, const slot::GetInfoReq& /*req*/) {
  slot::GetInfoRet ret;
  Caller c = Identify(headers, util::Metrics::Route::kGetInfo, "GetInfo uid error \n", GameTypeCheck::kWithValues);
  if (c.outcome != Caller::kOk) return ret;
  const std::string_view uid = c.uid;

  // Bought features that neither pool alone can pay for any more are dropped.
  player::Slot& s = *c.session;
  if (s.FreeSpCount.Get() > 0) {
    const double price = (s.BuyBet.Get() * BuyBonus) * static_cast<double>(s.FreeSpCount.Get());
    if (price > s.RealBalance.Get() && price > s.Balance.Get()) s.FreeSpCount.Set(0);
  }

  ret.set_uid(std::string(uid));
  ret.set_balance(s.GetBalance());
  ret.set_freespcount(s.FgCount.Get());
  ret.set_bet(s.Bet.Get());
  ret.set_buybonus(BuyBonus);
  ret.set_rate(CurrencyRate);
  ret.set_currency(std::string(Currency));
  ret.set_pic(s.Pic.Get());
  ret.set_betinfo(std::string(BetInfo));
  ret.set_customdata(s.Data.Get());
  ret.set_select(static_cast<int32_t>(s.Select.Get()));
  s.SaveUserData();
  metrics_.Request(util::Metrics::Route::kGetInfo, util::Metrics::Outcome::kAnswered);
  return ret;
}

slot::HeartRet Api::Heart(const util::Headers& headers, const slot::HeartReq& /*req*/) {
  slot::HeartRet ret;
  ret.set_code(0);
  ret.mutable_info();  // always present, empty: the reply is the two bytes 0x12 0x00
  // A successful identification is the lookup that keeps the session alive.
  Caller c = Identify(headers, util::Metrics::Route::kHeart, "Spin uid error \n", GameTypeCheck::kNone);
  if (c.outcome != Caller::kOk) return ret;
  ret.set_code(c.session->Heart());
  metrics_.Request(util::Metrics::Route::kHeart, util::Metrics::Outcome::kAnswered);
  return ret;
}

}  // namespace korvu::game
