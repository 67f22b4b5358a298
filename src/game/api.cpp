#include "game/api.h"

#include <mutex>
#include <string>

#include "conf/globals.h"
#include "game/bet_info.h"
#include "game/token.h"
#include "log/logger.h"

namespace korvu::game {

using log::Log;

auth2::AuthRet Api::Auth(const util::Headers& /*headers*/, const auth2::AuthReq& req) {
  const std::string token = NewToken();
  const std::string uid = std::to_string(uid_def_.fetch_add(1, std::memory_order_relaxed) + 1);
  auth2::AuthRet ret;
  ret.mutable_user()->set_uid(uid);
  ret.mutable_user()->set_gametype(req.gametype());
  ret.set_token(token);

  auto slot = slots_.GetNewSlot(req.gametype(), uid);
  std::lock_guard<std::mutex> work(slot->WorkMutex());
  slot->Token.Set(token);
  return ret;
}

Api::Caller Api::Identify(const util::Headers& headers, const char* uid_error, GameTypeCheck check) {
  Caller c;
  c.uid = util::GetUid(headers);
  if (c.uid.empty()) {
    Log().Errorf(uid_error);
    return c;
  }
  c.game_type = util::GetGameType(headers);
  if (check != GameTypeCheck::kNone && c.game_type != conf::GameType) {
    if (check == GameTypeCheck::kWithValues) {
      Log().Errorf("gameType error \n %s %s", c.game_type, conf::GameType);
    } else {
      Log().Errorf("gameType error \n");
    }
    c.outcome = Caller::kWrongGameType;
    return c;
  }
  c.session = slots_.GetNewSlot(c.game_type, c.uid);
  c.work = std::unique_lock<std::mutex>(c.session->WorkMutex());
  if (!TokenEquals(util::GetToken(headers), c.session->Token.Get())) {
    Log().Warn("token error", c.uid, c.game_type);
    c.outcome = Caller::kWrongToken;
    return c;
  }
  c.outcome = Caller::kOk;
  return c;
}

slot::GetInfoRet Api::GetInfo(const util::Headers& headers, const slot::GetInfoReq& /*req*/) {
  slot::GetInfoRet ret;
  Caller c = Identify(headers, "GetInfo uid error \n", GameTypeCheck::kWithValues);
  if (c.outcome != Caller::kOk) return ret;
  const std::string_view uid = c.uid;
  slots_.GetSlot(c.game_type, uid);  // counts as activity, as every lookup does

  // Bought features that neither pool alone can pay for any more are dropped.
  player::Slot& s = *c.session;
  if (s.FreeSpCount.Get() > 0) {
    const double price = (s.Bet.Get() * BuyBonus) * static_cast<double>(s.FreeSpCount.Get());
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
  return ret;
}

slot::HeartRet Api::Heart(const util::Headers& headers, const slot::HeartReq& /*req*/) {
  slot::HeartRet ret;
  ret.set_code(0);
  ret.mutable_info();  // always present, empty: the reply is the two bytes 0x12 0x00
  // The lookup keeps the session alive even when the token is wrong.
  Caller c = Identify(headers, "Spin uid error \n", GameTypeCheck::kNone);
  if (c.outcome != Caller::kOk) return ret;
  ret.set_code(c.session->Heart());
  return ret;
}

}  // namespace korvu::game
