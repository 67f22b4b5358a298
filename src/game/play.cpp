// The money rules around the engine: spins, purchases and the free-round info.
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include "engine/documents.h"
#include "engine/round_driver.h"
#include "game/api.h"
#include "game/bet_info.h"
#include "game/spin_plan.h"
#include "log/logger.h"
#include "util/base32.h"
#include "util/float.h"

namespace korvu::game {

using log::Log;
using Route = util::Metrics::Route;
using Outcome = util::Metrics::Outcome;

namespace {

slot::SpinRet SpinError(const char* err) {
  slot::SpinRet ret;
  ret.set_err(err);
  return ret;
}

// A spin the store could not serve: not played as far as the player can tell, charged
// nothing. The page says so and lets the player try again.
constexpr char kStoreBusy[] = "server.busy";

// Another instance may settle the same player between this request's load and save; the
// spin is then played again from the state that was stored (its first outcome was never
// shown), a few times at most.
constexpr int kSpinAttempts = 3;

}  // namespace

slot::SpinRet Api::Spin(const util::Headers& headers, const slot::SpinReq& req) {
  // The game type is not checked here: the spin works on the session the header names.
  Caller c = Identify(headers, Route::kSpin, "spin", "Spin uid error \n", GameTypeCheck::kNone);
  if (c.outcome == Caller::kNoUid) return SpinError("server.bhf");
  if (c.outcome == Caller::kUnavailable) return SpinError(kStoreBusy);
  if (c.outcome != Caller::kOk) return SpinError("server.dlgq");
  const std::string_view uid = c.uid, game_type = c.game_type;

  for (int attempt = 1;; ++attempt) {
    player::Session& s = c.session();

    // 1. Plan: the kind of spin, its bet and its cost, from the loaded session alone.
    const SpinPlan plan = PlanSpin(s, req.bet());
    if (plan.kind == SpinPlan::kRefuseBet) {
      Log().Warnf("spin bet error %s %f", log::Client(game_type), req.bet());
      metrics_.Request(Route::kSpin, Outcome::kBadBet);
      return SpinError("server.bet");
    }
    const double asked = util::ParseFloat64(req.bet());
    if (plan.warn_buy_bet) Log().Warnf("buy bet err %s %f %f", log::Client(game_type), asked, s.buy_bet);
    if (plan.warn_free_bet) Log().Warnf("free bet err %f %f", asked, s.bet);
    if (plan.kind == SpinPlan::kRefuseFunds) {
      metrics_.Request(Route::kSpin, Outcome::kNoCredit);
      return SpinError("server.bz");
    }
    const int64_t fg_before = s.fg_count;
    const util::Metrics::SpinKind kind = plan.kind == SpinPlan::kBuy    ? util::Metrics::SpinKind::kBought
                                         : plan.kind == SpinPlan::kPaid ? util::Metrics::SpinKind::kPaid
                                         : s.spin_type == player::kSpinBoughtFree
                                             ? util::Metrics::SpinKind::kBoughtFree
                                             : util::Metrics::SpinKind::kFree;

    // 2. Play. The round document is read in place through RoundOf, not copied into `in`.
    spin::SpinLogicReq in;
    in.set_bet(plan.bet);
    in.set_mode(req.mode());
    in.set_select(static_cast<int32_t>(s.select));
    in.set_balance(s.GetBalance());
    in.set_fgcount(static_cast<int32_t>(s.fg_count));
    in.set_stype(static_cast<int32_t>(plan.driver_spin_type));
    in.set_ops(s.ops);
    in.set_istest(false);
    in.set_randomtype(2);
    engine::RoundStep step = engine::SpinLogicRealAxis(engine_, engine::RoundOf(s), in);
    spin::SpinLogicRet& out = step.ret;

    // 3. Settle on the value. The win is settled as it stores, so that credit is always the
    // starting credit less the stored costs plus the stored wins.
    const double win = util::ParseFloat64(out.win());
    SettleSpin(s, plan,
               SpinOutcome{std::move(*out.mutable_data()), out.fgcount(), out.status(),
                           step.freeGameEnded, win});
    s.memo = std::move(step.memo);

    // 4. Store, then reply: an outcome is shown only once it is stored.
    const auto saved = store_.Save(*c.loaded.hold, s);
    if (saved == player::SessionStore::Result::kOk) {
      slot::SpinRet ret;
      ret.set_spinlist(std::move(*out.mutable_spinlist()));
      ret.set_free(out.fgcount());
      ret.set_mul(out.mul());
      ret.set_orderid(util::GenOrderID(uid));
      ret.set_bet(static_cast<float>(plan.bet));
      ret.set_balance(s.GetBalance());
      metrics_.Spin(kind, plan.cost, win);
      if (fg_before <= 0 && out.fgcount() > 0) metrics_.FreeGameAwarded();
      metrics_.Request(Route::kSpin, Outcome::kAnswered);
      return ret;
    }
    if (saved != player::SessionStore::Result::kConflict || attempt == kSpinAttempts) {
      Log().Errorf("session store %s: save spin %s %s", player::SessionStore::Name(saved), log::Client(game_type),
                   log::Client(uid));
      metrics_.Request(Route::kSpin, Outcome::kStoreBusy);
      return SpinError(kStoreBusy);
    }
    if (!Load(c, Route::kSpin, "spin")) {
      return SpinError(c.outcome == Caller::kUnavailable ? kStoreBusy : "server.dlgq");
    }
  }
}

slot::BuyFreeRet Api::BuyFree(const util::Headers& headers, const slot::BuyFreeReq& req) {
  slot::BuyFreeRet ret;
  Caller c = Identify(headers, Route::kBuyFree, "buyFree", "uid error \n", GameTypeCheck::kPlain);
  if (c.outcome != Caller::kOk) return ret;
  ret.set_buybonus(BuyBonus);
  if (req.buybonus() != BuyBonus) {
    Log().Warnf("BuyBonus error \n");
    metrics_.Request(Route::kBuyFree, Outcome::kRefusedPurchase);
    return ret;
  }

  // A purchase is refused, changing nothing, when its bet or count cannot be played, when
  // a free game is running (its remaining spins would be played at the new bet for
  // nothing), when purchases at another bet are still pending (each keeps the bet it was
  // bought at), and when neither pool alone covers the price. One the store cannot keep is
  // refused the same way: the reply shows the values that were loaded.
  player::Session& s = c.session();
  const double loaded_bet = s.bet;
  const int64_t loaded_count = s.free_sp_count;
  const bool applied = ApplyPurchase(s, req.bet(), req.count());
  if (applied && !Save(c, "buyFree")) {
    metrics_.Request(Route::kBuyFree, Outcome::kStoreBusy);
    ret.set_bet(loaded_bet);
    ret.set_count(loaded_count);
    return ret;
  }
  metrics_.Request(Route::kBuyFree, applied ? Outcome::kAnswered : Outcome::kRefusedPurchase);
  ret.set_bet(s.bet);
  ret.set_count(s.free_sp_count);
  return ret;
}

slot::GetFreeInfoRet Api::GetFreeInfo(const util::Headers& headers, const slot::GetFreeInfoReq& /*req*/) {
  slot::GetFreeInfoRet ret;
  // The session is looked up once only: this request changes nothing.
  Caller c = Identify(headers, Route::kGetFreeInfo, "getFreeInfo", "GetInfo uid error \n", GameTypeCheck::kPlain);
  if (c.outcome != Caller::kOk) return ret;
  metrics_.Request(Route::kGetFreeInfo, Outcome::kAnswered);
  const player::Session& s = c.session();
  if (s.status <= 0) return ret;

  engine::CustomData round;
  if (!s.data.empty() && !round.UnmarshalJSON(s.data).empty()) {
    Log().Errorf("unmarshal customData error");
  }
  engine::Images images;
  images.Si = std::move(round.SpinImage);
  ret.set_spinlist(images.MarshalJSON());
  ret.set_balance(s.balance);
  ret.set_bet(s.bet);
  ret.set_orderid(s.order_id);
  ret.set_status(static_cast<int32_t>(s.status));
  return ret;
}

}  // namespace korvu::game
