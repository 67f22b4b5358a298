// The money rules around the engine: spins, purchases and the free-round info.
#include <sodium.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "engine/documents.h"
#include "engine/round_driver.h"
#include "game/api.h"
#include "game/api_tasks.h"
#include "game/bet_info.h"
#include "game/market.h"
#include "game/round_record.h"
#include "game/spin_plan.h"
#include "log/logger.h"
#include "util/base32.h"
#include "util/float.h"
#include "util/money.h"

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

// A spin the store could not serve, known to have changed nothing: not played as far as the
// player can tell, charged nothing. The page says so and lets the player try again.
constexpr char kStoreBusy[] = "server.busy";
// A spin whose save the store stayed silent about past every deadline: it may have been
// stored or not; the next game info shows which.
constexpr char kStoreUnknown[] = "server.unknown";
// An Idempotency-Key that already answered another request.
constexpr char kIdemMismatch[] = "server.idem";

// Another instance may settle the same player between this request's load and save; the
// spin is then played again from the state that was stored (its first outcome was never
// shown), a few times at most.
constexpr int kSpinAttempts = 3;

// What identifies a request under its Idempotency-Key: the route's letter and a digest of
// the decoded request, so that a repeat is recognised whatever the field order on the wire.
std::string RequestDigest(char route, const google::protobuf::MessageLite& req) {
  const std::string bytes = req.SerializeAsString();
  std::string out(1 + 16, route);
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data() + 1), 16,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
  return out;
}

// The reply a repeat answers: the kept bytes, handed over as they are.
template <typename Ret>
Ret Replay(const player::SessionStore::Receipt& r, std::string& fixed) {
  fixed = r.reply;
  return Ret();
}

util::Metrics::SpinKind KindOf(const SpinPlan& plan, const player::Session& s) {
  if (plan.kind == SpinPlan::kBuy) return util::Metrics::SpinKind::kBought;
  if (plan.kind == SpinPlan::kPaid) return util::Metrics::SpinKind::kPaid;
  return s.spin_type == player::kSpinBoughtFree ? util::Metrics::SpinKind::kBoughtFree
                                                : util::Metrics::SpinKind::kFree;
}

// Plays the planned spin on the loaded session into `step`. The round document is read in
// place through RoundOf, not copied into the request.
void PlayRound(const engine::Engine& engine, player::Session& s, const SpinPlan& plan, int32_t mode,
               engine::RoundStep& step) {
  // Reused by the thread: its text keeps its room from one spin to the next.
  thread_local spin::SpinLogicReq in;
  in.Clear();
  in.set_bet(util::CreditsOf(plan.bet_nano));  // exact: a bet is at most kMaxBetNanos
  in.set_mode(mode);
  in.set_select(static_cast<int32_t>(s.select));
  in.set_balance(util::CreditsOf(s.GetBalance()));
  in.set_fgcount(static_cast<int32_t>(s.fg_count));
  in.set_stype(static_cast<int32_t>(plan.driver_spin_type));
  in.set_ops(s.ops);
  in.set_istest(false);
  in.set_randomtype(2);
  engine::SpinLogicRealAxis(engine, engine::RoundOf(s), in, step);
}

}  // namespace

// A spin: identified and loaded, played and settled on the value, saved, and played again
// from a fresh load when another instance saved the player first.
struct Api::SpinTask final : RouteTask<slot::SpinReq, slot::SpinRet> {
  using RouteTask::RouteTask;
  int attempt = 1;
  // A task on the heap outlives its handler and keeps its own work; one answered before its
  // handler returns uses the thread's, whose texts keep their room from one spin to the next.
  std::optional<SpinWork> own;
  SpinWork& work = heap ? own.emplace() : ThreadWork();

  static SpinWork& ThreadWork() {
    thread_local SpinWork kept;
    return kept;
  }

  void Refuse(const char* err) {
    slot::SpinRet ret = SpinError(err);
    Finish(ret);
  }
  void Identified() override {
    if (c.outcome == Caller::kNoUid) return Refuse("server.bhf");
    if (c.outcome == Caller::kUnavailable) return Refuse(kStoreBusy);
    if (c.outcome != Caller::kOk) return Refuse("server.dlgq");
    if (!c.receipt_key.empty() && c.digest.empty()) c.digest = RequestDigest('s', *req);
    // A repeat of a settled request answers what it answered; the key of another request
    // answers nothing of it.
    if (c.loaded.repeat) {
      if (c.loaded.repeat->request != c.digest) {
        api.metrics_.Request(Route::kSpin, Outcome::kIdemMismatch);
        return Refuse(kIdemMismatch);
      }
      api.metrics_.Request(Route::kSpin, Outcome::kRepeated);
      slot::SpinRet kept = Replay<slot::SpinRet>(*c.loaded.repeat, fixed);
      return Finish(kept);
    }
    std::optional<slot::SpinRet> refused = api.SpinOnce(c, *req, work);
    if (refused) return Finish(*refused);
    api.SaveThen(*this, c.receipt_key.empty() ? nullptr : &work.receipt, work.line);
  }
  void Saved(player::SessionStore::Result saved) override {
    if (api.SpinStored(c, work, saved, fixed)) return Finish(work.ret);
    if (attempt++ == kSpinAttempts) {
      api.metrics_.Request(Route::kSpin, Outcome::kStoreBusy);
      return Refuse(kStoreBusy);
    }
    api.Reload(*this);
  }
};

void Api::SpinAsync(const util::Headers& headers, const slot::SpinReq& req, Done<slot::SpinRet> done) {
  // The game type is not checked here: the spin works on the session the header names.
  auto run = [&](SpinTask& t) { Start(t, headers, "Spin uid error \n", GameTypeCheck::kNone, true); };
  Launch<SpinTask>(run, Route::kSpin, "spin", req, done);
}

std::optional<slot::SpinRet> Api::SpinOnce(Caller& c, const slot::SpinReq& req, SpinWork& work) {
  player::Session& s = c.session();
  // 1. Plan: the kind of spin, its bet and its cost, from the loaded session alone.
  const SpinPlan plan = PlanSpin(s, req.bet());
  if (plan.kind == SpinPlan::kRefuseBet) {
    Log().Warnf("spin bet error %s %f", log::Client(c.game_type), req.bet());
    metrics_.Request(Route::kSpin, Outcome::kBadBet);
    return SpinError("server.bet");
  }
  // The market's rules, before the credit is looked at: a round they refuse is refused
  // whatever the player could pay.
  switch (JudgeSpin(s.market, plan, req.ack_reality_check(), util::NowMillis())) {
    case MarketVerdict::kAllowed:
      break;
    case MarketVerdict::kStake:
      Log().Warnf("spin bet error %s %f", log::Client(c.game_type), req.bet());
      metrics_.Request(Route::kSpin, Outcome::kBadBet);
      return SpinError("server.bet");
    case MarketVerdict::kPace:
      metrics_.Request(Route::kSpin, Outcome::kPace);
      return SpinError(kPaceError);
    case MarketVerdict::kReality: {
      metrics_.Request(Route::kSpin, Outcome::kReality);
      slot::SpinRet ret = SpinError(kRealityError);
      TellFigures(s.market, util::NowMillis(), ret);  // what the reality check shows
      return ret;
    }
  }
  const double asked = util::RoundToBillionth(req.bet());
  if (plan.warn_buy_bet) {
    Log().Warnf("buy bet err %s %f %f", log::Client(c.game_type), asked, util::CreditsOf(s.buy_bet_nano));
  }
  if (plan.warn_free_bet) Log().Warnf("free bet err %f %f", asked, util::CreditsOf(s.bet_nano));
  if (plan.kind == SpinPlan::kRefuseFunds) {
    metrics_.Request(Route::kSpin, Outcome::kNoCredit);
    return SpinError("server.bz");
  }
  // A new round is played only while its record can keep up; a running free game always
  // finishes.
  if (step_sink_ != nullptr && plan.kind != SpinPlan::kFree && !step_sink_->Ready()) {
    metrics_.Request(Route::kSpin, Outcome::kStoreBusy);
    return SpinError(kStoreBusy);
  }
  return PlayAndSettle(c, req, plan, work);
}

std::optional<slot::SpinRet> Api::PlayAndSettle(Caller& c, const slot::SpinReq& req, const SpinPlan& plan, SpinWork& work) {
  player::Session& s = c.session();
  const int64_t fg_before = s.fg_count;
  const util::Metrics::SpinKind kind = KindOf(plan, s);
  const int64_t credit_before = s.GetBalance();

  // 2. Play, into the step the thread reuses (its texts keep their room).
  thread_local engine::RoundStep step;
  PlayRound(engine_, s, plan, req.mode(), step);
  spin::SpinLogicRet& out = step.ret;

  // 3. Settle on the value, in billionths: credit is always the starting credit less the
  // costs plus the wins, exactly. A step whose credit would leave the exact range is refused
  // as a bad bet, nothing of it kept. Texts change hands by swaps, so that each keeps its room
  // for the next spin.
  const int64_t win = step.winNanos;
  if (!SettleFits(s, plan, win)) {
    Log().Warnf("spin bet error %s %f: the credit would pass its largest", log::Client(c.game_type), req.bet());
    metrics_.Request(Route::kSpin, Outcome::kBadBet);
    return SpinError("server.bet");
  }
  SpinOutcome outcome{std::string(), out.fgcount(), out.status(), step.freeGameEnded, win};
  outcome.data.swap(*out.mutable_data());
  SettleSpin(s, plan, std::move(outcome));
  out.mutable_data()->swap(outcome.data);
  s.memo = std::move(step.memo);
  slot::SpinRet& ret = work.ret;
  ret.Clear();
  ret.mutable_spinlist()->swap(*out.mutable_spinlist());
  ret.set_free(out.fgcount());
  ret.set_mul(out.mul());
  const int64_t now = util::NowMillis();
  util::GenOrderID(c.uid, NextOrderMs(s, now), *ret.mutable_orderid());
  // The protocol's bet is a 32-bit float: the nearest float to the stored bet's double.
  ret.set_bet(static_cast<float>(util::CreditsOf(plan.bet_nano)));
  ret.set_balance(util::CreditsOf(s.GetBalance()));
  NoteRound(s.market, plan, req.ack_reality_check(), win, now);
  if (s.market.session_figures != 0) TellFigures(s.market, now, ret);
  // The step goes on record in the same save: in the last games and, sealed into the player's
  // chain, in the line that the record takes once the save has landed.
  RoundRecord record;
  RecordRound(s, SpinFacts{&plan, c.uid, c.game_type, ret.spinlist(), win, credit_before, out.fgcount(), now},
              record);
  work.line.clear();
  if (step_sink_ != nullptr) step_sink_->Seal(record.step, s.audit_head, work.line);

  // 4. Store (the caller saves `work`), then reply: an outcome is shown only once it is
  // stored, and the reply kept under the request's key is stored with it.
  if (!c.receipt_key.empty()) work.receipt = {std::string(c.receipt_key), c.digest, ret.SerializeAsString()};
  work.kind = kind;
  work.cost_nano = plan.cost_nano;
  work.win_nano = win;
  work.awarded = fg_before <= 0 && out.fgcount() > 0;
  return std::nullopt;
}

bool Api::SpinStored(Caller& c, SpinWork& work, player::SessionStore::Result saved, std::string& fixed) {
  if (saved == player::SessionStore::Result::kConflict) return false;
  if (saved != player::SessionStore::Result::kOk) {
    const bool unknown = saved == player::SessionStore::Result::kUnknown;
    metrics_.Request(Route::kSpin, unknown ? Outcome::kStoreUnknown : Outcome::kStoreBusy);
    work.ret.Clear();
    work.ret.set_err(unknown ? kStoreUnknown : kStoreBusy);
    return true;
  }
  // The store's copy of the record (when it keeps one) goes once the journal has written it.
  if (step_sink_ != nullptr) step_sink_->AppendKept(work.line, std::move(c.loaded.hold->kept));
  metrics_.Spin(work.kind, work.cost_nano, work.win_nano);
  if (work.awarded) metrics_.FreeGameAwarded();
  metrics_.Request(Route::kSpin, Outcome::kAnswered);
  if (!c.receipt_key.empty()) fixed.swap(work.receipt.reply);
  return true;
}

// A purchase: recorded on the value and saved, or refused changing nothing.
struct Api::BuyTask final : RouteTask<slot::BuyFreeReq, slot::BuyFreeRet> {
  using RouteTask::RouteTask;
  slot::BuyFreeRet ret, done_ret;
  player::SessionStore::Receipt receipt;

  void Identified() override {
    if (c.outcome != Caller::kOk) return Finish(ret);
    ret.set_buybonus(BuyBonus);
    if (!c.receipt_key.empty()) c.digest = RequestDigest('b', *req);
    if (c.loaded.repeat && c.loaded.repeat->request == c.digest) {
      api.metrics_.Request(Route::kBuyFree, Outcome::kRepeated);
      slot::BuyFreeRet kept = Replay<slot::BuyFreeRet>(*c.loaded.repeat, fixed);
      return Finish(kept);
    }
    player::Session& s = c.session();
    ret.set_bet(util::CreditsOf(s.bet_nano));
    ret.set_count(s.free_sp_count);
    if (c.loaded.repeat) {  // the key of another request: the refused form
      api.metrics_.Request(Route::kBuyFree, Outcome::kIdemMismatch);
      return Finish(ret);
    }
    if (req->buybonus() != BuyBonus) {
      Log().Warnf("BuyBonus error \n");
      api.metrics_.Request(Route::kBuyFree, Outcome::kRefusedPurchase);
      ret.clear_bet();
      ret.clear_count();
      return Finish(ret);
    }

    // A purchase is refused, changing nothing, when the player's market does not allow it (no
    // buying, or a price above its largest stake), when its bet or count cannot be played, when
    // a free game is running (its remaining spins would be played at the new bet for
    // nothing), when purchases at another bet are still pending (each keeps the bet it was
    // bought at), and when neither pool alone covers the price. One the store did not keep
    // is refused the same way: the reply shows the values that were loaded (and, when the
    // store stayed silent, the next game info shows what it holds).
    if (!PurchaseAllowed(s.market, req->bet()) || !ApplyPurchase(s, req->bet(), req->count())) {
      api.metrics_.Request(Route::kBuyFree, Outcome::kRefusedPurchase);
      return Finish(ret);
    }
    done_ret = ret;
    done_ret.set_bet(util::CreditsOf(s.bet_nano));
    done_ret.set_count(s.free_sp_count);
    if (!c.receipt_key.empty()) receipt = {std::string(c.receipt_key), c.digest, done_ret.SerializeAsString()};
    api.SaveThen(*this, c.receipt_key.empty() ? nullptr : &receipt);
  }
  void Saved(player::SessionStore::Result saved) override {
    if (saved != player::SessionStore::Result::kOk) {
      api.metrics_.Request(Route::kBuyFree, saved == player::SessionStore::Result::kUnknown ? Outcome::kStoreUnknown
                                                                                           : Outcome::kStoreBusy);
      return Finish(ret);
    }
    api.metrics_.Request(Route::kBuyFree, Outcome::kAnswered);
    if (!c.receipt_key.empty()) fixed = std::move(receipt.reply);
    Finish(done_ret);
  }
};

void Api::BuyFreeAsync(const util::Headers& headers, const slot::BuyFreeReq& req, Done<slot::BuyFreeRet> done) {
  auto run = [&](BuyTask& t) {
    Start(t, headers, "uid error \n", GameTypeCheck::kPlain, true, player::SessionStore::Parts::kCells);
  };
  Launch<BuyTask>(run, Route::kBuyFree, "buyFree", req, done);
}

// The free-round info: the session is looked up once only; this request changes nothing.
struct Api::FreeInfoTask final : RouteTask<slot::GetFreeInfoReq, slot::GetFreeInfoRet> {
  using RouteTask::RouteTask;

  void Identified() override {
    slot::GetFreeInfoRet ret;
    if (c.outcome != Caller::kOk) return Finish(ret);
    api.metrics_.Request(Route::kGetFreeInfo, Outcome::kAnswered);
    const player::Session& s = c.session();
    if (s.status <= 0) return Finish(ret);

    engine::CustomData round;
    if (!s.data.empty() && !round.UnmarshalJSON(s.data).empty()) {
      Log().Errorf("unmarshal customData error");
    }
    engine::Images images;
    images.Si = std::move(round.SpinImage);
    ret.set_spinlist(images.MarshalJSON());
    ret.set_balance(util::CreditsOf(s.balance_nano));
    ret.set_bet(util::CreditsOf(s.bet_nano));
    ret.set_orderid(s.order_id);
    ret.set_status(static_cast<int32_t>(s.status));
    Finish(ret);
  }
};

void Api::GetFreeInfoAsync(const util::Headers& headers, const slot::GetFreeInfoReq& req,
                           Done<slot::GetFreeInfoRet> done) {
  auto run = [&](FreeInfoTask& t) {
    Start(t, headers, "GetInfo uid error \n", GameTypeCheck::kPlain, false, player::SessionStore::Parts::kCells);
  };
  Launch<FreeInfoTask>(run, Route::kGetFreeInfo, "getFreeInfo", req, done);
}

}  // namespace korvu::game
