// The money rules around the engine: spins, purchases and the free-round info.
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include "engine/documents.h"
#include "engine/round_driver.h"
#include "game/api.h"
#include "game/bet_info.h"
#include "log/logger.h"
#include "util/base32.h"
#include "util/float.h"

namespace korvu::game {

using log::Log;

namespace {

// A stake, as stored (nine decimals), must be a finite amount above 0: a NaN would poison
// the balance for good, a negative one would create money, and one that stores as 0 would
// play for nothing.
bool ValidBet(double stored_bet) { return std::isfinite(stored_bet) && stored_bet > 0; }

slot::SpinRet SpinError(const char* err) {
  slot::SpinRet ret;
  ret.set_err(err);
  return ret;
}

// The spin type the round driver plays: the purchase board only for the spin that pays
// for it; otherwise what the running free game says.
int64_t DriverSpinType(bool is_buy, int64_t fg_count, int64_t stored_type) {
  if (is_buy) return player::kSpinBuyTrigger;
  if (fg_count <= 0) return player::kSpinPaid;
  return stored_type == player::kSpinBoughtFree ? player::kSpinBoughtFree : player::kSpinFree;
}

}  // namespace

slot::SpinRet Api::Spin(const util::Headers& headers, const slot::SpinReq& req) {
  // The game type is not checked here: the spin works on the session the header names.
  using Metric = util::Metrics;
  Caller c = Identify(headers, Metric::Route::kSpin, "Spin uid error \n", GameTypeCheck::kNone);
  if (c.outcome == Caller::kNoUid) return SpinError("server.bhf");
  if (c.outcome != Caller::kOk) return SpinError("server.dlgq");
  const std::string_view uid = c.uid, game_type = c.game_type;
  player::Slot& s = *c.session;

  const int64_t free_sp_count = s.FreeSpCount.Get();
  const int64_t fg_count = s.FgCount.Get();
  const double stored_bet = s.Bet.Get();
  const double buy_bet = s.BuyBet.Get();
  const double real_balance = s.RealBalance.Get();
  const double balance = s.Balance.Get();

  // The kind of spin and its cost. Every amount charged is the amount stored, so the stake
  // is the requested bet as it stores (nine decimals). A bought feature is paid (at the bet
  // it was bought at) and played only by a spin at that bet, and never while a free game
  // runs; until then it stays pending, whatever bets are spun meanwhile.
  double bet = util::ParseFloat64(req.bet());
  const bool is_buy = free_sp_count > 0 && bet == buy_bet && fg_count == 0;
  if (!is_buy && fg_count <= 0 && !ValidBet(bet)) {
    Log().Warnf("spin bet error %s %f", game_type, req.bet());
    metrics_.Request(Metric::Route::kSpin, Metric::Outcome::kBadBet);
    return SpinError("server.bet");
  }
  if (free_sp_count > 0 && bet != buy_bet) {
    Log().Warnf("buy bet err %s %f %f", game_type, bet, buy_bet);
  }
  double cost;
  if (is_buy) {
    cost = util::ParseFloat64(buy_bet * BuyBonus);
  } else if (fg_count > 0) {
    cost = 0;
    if (bet != stored_bet) Log().Warnf("free bet err %f %f", bet, stored_bet);
    bet = stored_bet;  // a free game is played at the bet it was won or bought at
  } else {
    cost = bet;
  }
  if (cost > real_balance && cost > balance) {
    metrics_.Request(Metric::Route::kSpin, Metric::Outcome::kNoCredit);
    return SpinError("server.bz");
  }
  const Metric::SpinKind kind = is_buy          ? Metric::SpinKind::kBought
                                : fg_count <= 0 ? Metric::SpinKind::kPaid
                                : s.SpinType.Get() == player::kSpinBoughtFree ? Metric::SpinKind::kBoughtFree
                                                                              : Metric::SpinKind::kFree;

  // Bring the stored spin type up to date; a pending purchase keeps its mark.
  if (s.SpinType.Get() != player::kSpinBuyTrigger) {
    if (fg_count > 0) {
      if (s.SpinType.Get() != player::kSpinBoughtFree) s.SpinType.Set(player::kSpinFree);
    } else {
      s.SpinType.Set(player::kSpinPaid);
    }
  }

  spin::SpinLogicReq in;
  in.set_bet(bet);
  in.set_mode(req.mode());
  in.set_select(static_cast<int32_t>(s.Select.Get()));
  in.set_balance(s.GetBalance());
  in.set_fgcount(static_cast<int32_t>(fg_count));
  in.set_data(s.Data.Get());
  in.set_stype(static_cast<int32_t>(DriverSpinType(is_buy, fg_count, s.SpinType.Get())));
  in.set_ops(s.Ops.Get());
  in.set_istest(false);
  in.set_randomtype(2);
  spin::SpinLogicRet out = engine::SpinLogicRealAxis(engine_, s, in);

  slot::SpinRet ret;
  ret.set_spinlist(std::move(*out.mutable_spinlist()));
  ret.set_free(out.fgcount());
  ret.set_mul(out.mul());
  ret.set_orderid(util::GenOrderID(uid));
  // The win is settled as it stores, so that credit is always the starting credit less the
  // stored costs plus the stored wins.
  const double win = util::ParseFloat64(out.win());

  // Settlement, on the session the spin was played on.
  s.Data.Set(out.data());
  s.FgCount.Set(out.fgcount());
  if (is_buy) {
    s.SpinType.Set(player::kSpinBoughtFree);
    s.FreeSpCount.Add(-1);
  }
  if (cost <= s.RealBalance.Get()) {
    s.RealBalance.Add(win - cost);
  } else {
    s.Balance.Add(win - cost);
  }
  s.Status.Set(out.status());
  s.SpinBalance.Add(cost);
  s.SpinCount.Add(1);
  if (win > 0) {
    s.WinBalance.Add(win);
    s.WinCount.Add(1);
  }
  s.Bet.Set(bet);
  ret.set_bet(static_cast<float>(bet));
  ret.set_balance(s.GetBalance());
  s.SaveUserData();
  metrics_.Spin(kind, std::llround(cost * 1e9), std::llround(win * 1e9));
  if (fg_count <= 0 && out.fgcount() > 0) metrics_.FreeGameAwarded();
  metrics_.Request(Metric::Route::kSpin, Metric::Outcome::kAnswered);
  return ret;
}

slot::BuyFreeRet Api::BuyFree(const util::Headers& headers, const slot::BuyFreeReq& req) {
  slot::BuyFreeRet ret;
  using Metric = util::Metrics;
  Caller c = Identify(headers, Metric::Route::kBuyFree, "uid error \n", GameTypeCheck::kPlain);
  if (c.outcome != Caller::kOk) return ret;
  player::Slot& s = *c.session;
  ret.set_buybonus(BuyBonus);
  if (req.buybonus() != BuyBonus) {
    Log().Errorf("BuyBonus error \n");
    metrics_.Request(Metric::Route::kBuyFree, Metric::Outcome::kRefusedPurchase);
    return ret;
  }

  // A purchase is refused, changing nothing, when its bet or count cannot be played, when
  // a free game is running (its remaining spins would be played at the new bet for
  // nothing), when purchases at another bet are still pending (each keeps the bet it was
  // bought at), and when neither pool alone covers the price.
  const double bet = util::ParseFloat64(req.bet());
  const double price = static_cast<double>(req.count()) * bet * BuyBonus;
  // The pending count after the purchase must fit; the sum is checked as such, since
  // subtracting the stored count from the largest value overflows when that count is negative.
  int64_t pending = 0;
  const bool playable = ValidBet(bet) && req.count() >= 1 &&
                        !__builtin_add_overflow(s.FreeSpCount.Get(), req.count(), &pending);
  const bool same_bet = s.FreeSpCount.Get() <= 0 || bet == s.BuyBet.Get();
  const bool affordable = s.RealBalance.Get() >= price || s.Balance.Get() >= price;
  const bool accepted = playable && same_bet && s.FgCount.Get() <= 0 && affordable;
  if (accepted) {
    s.FreeSpCount.Set(pending);
    s.BuyBet.Set(bet);
    s.Bet.Set(bet);
    s.SpinType.Set(player::kSpinBuyTrigger);
  }
  metrics_.Request(Metric::Route::kBuyFree, accepted ? Metric::Outcome::kAnswered : Metric::Outcome::kRefusedPurchase);
  ret.set_bet(s.Bet.Get());
  ret.set_count(s.FreeSpCount.Get());
  s.SaveUserData();
  return ret;
}

slot::GetFreeInfoRet Api::GetFreeInfo(const util::Headers& headers, const slot::GetFreeInfoReq& /*req*/) {
  slot::GetFreeInfoRet ret;
  // The session is looked up once only: this request changes nothing.
  Caller c = Identify(headers, util::Metrics::Route::kGetFreeInfo, "GetInfo uid error \n", GameTypeCheck::kPlain);
  if (c.outcome != Caller::kOk) return ret;
  metrics_.Request(util::Metrics::Route::kGetFreeInfo, util::Metrics::Outcome::kAnswered);
  const player::Slot& s = *c.session;
  if (s.Status.Get() <= 0) return ret;

  engine::CustomData round;
  if (!s.Data.Get().empty() && !round.UnmarshalJSON(s.Data.Get()).empty()) {
    Log().Errorf("unmarshal customData error");
  }
  engine::Images images;
  images.Si = std::move(round.SpinImage);
  ret.set_spinlist(images.MarshalJSON());
  ret.set_balance(s.Balance.Get());
  ret.set_bet(s.Bet.Get());
  ret.set_orderid(s.OrderID.Get());
  ret.set_status(static_cast<int32_t>(s.Status.Get()));
  return ret;
}

}  // namespace korvu::game
