#include "game/spin_plan.h"

#include <cmath>

#include "game/bet_info.h"
#include "player/slot.h"
#include "util/money.h"

namespace korvu::game {
namespace {

__extension__ typedef __int128 I128;

// A stake, as stored, must be an amount above 0 and at most the largest bet: a negative one
// would create money, one that stores as 0 would play for nothing. A stake that is no number
// (or beyond any range) arrives here as 0.
bool ValidBet(int64_t bet_nano) { return bet_nano > 0 && bet_nano <= util::kMaxBetNanos; }

// The spin type the round driver plays: the purchase board only for the spin that pays
// for it; otherwise what the running free game says.
int64_t DriverSpinType(bool is_buy, int64_t fg_count, int64_t stored_type) {
  if (is_buy) return player::kSpinBuyTrigger;
  if (fg_count <= 0) return player::kSpinPaid;
  return stored_type == player::kSpinBoughtFree ? player::kSpinBoughtFree : player::kSpinFree;
}

// The price of `count` features at `bet_nano`, in 128 bits: it can exceed any credit.
I128 PriceOf(int64_t bet_nano, int64_t count) {
  return static_cast<I128>(bet_nano) * static_cast<int64_t>(BuyBonus) * count;
}

}  // namespace

SpinPlan PlanSpin(const player::Session& s, double requested_bet) {
  SpinPlan p;
  p.bet_nano = util::NanosOf(requested_bet).value_or(0);
  const bool is_buy = s.free_sp_count > 0 && p.bet_nano == s.buy_bet_nano && s.fg_count == 0;
  if (!is_buy && s.fg_count <= 0 && !ValidBet(p.bet_nano)) return p;  // kRefuseBet
  p.warn_buy_bet = s.free_sp_count > 0 && p.bet_nano != s.buy_bet_nano;
  if (is_buy) {
    p.kind = SpinPlan::kBuy;
    p.cost_nano = s.buy_bet_nano * static_cast<int64_t>(BuyBonus);  // buy bets are at most kMaxBetNanos
  } else if (s.fg_count > 0) {
    p.kind = SpinPlan::kFree;
    p.cost_nano = 0;
    p.warn_free_bet = p.bet_nano != s.bet_nano;
    p.bet_nano = s.bet_nano;  // a free game is played at the bet it was won or bought at
  } else {
    p.kind = SpinPlan::kPaid;
    p.cost_nano = p.bet_nano;
  }
  if (p.cost_nano > s.real_balance_nano && p.cost_nano > s.balance_nano) {
    p.kind = SpinPlan::kRefuseFunds;
    return p;
  }
  // The stored spin type brought up to date; a pending purchase keeps its mark.
  p.spin_type = s.spin_type;
  if (p.spin_type != player::kSpinBuyTrigger) {
    if (s.fg_count > 0) {
      if (p.spin_type != player::kSpinBoughtFree) p.spin_type = player::kSpinFree;
    } else {
      p.spin_type = player::kSpinPaid;
    }
  }
  p.driver_spin_type = DriverSpinType(is_buy, s.fg_count, p.spin_type);
  if (is_buy) p.spin_type = player::kSpinBoughtFree;
  return p;
}

bool SettleFits(const player::Session& s, const SpinPlan& plan, int64_t win_nano) {
  const int64_t pool = plan.cost_nano <= s.real_balance_nano ? s.real_balance_nano : s.balance_nano;
  const I128 after = static_cast<I128>(pool) + win_nano - plan.cost_nano;
  return win_nano >= 0 && after >= 0 && after <= util::kMaxCreditNanos;
}

void SettleSpin(player::Session& s, const SpinPlan& plan, SpinOutcome&& outcome) {
  s.data.swap(outcome.data);
  s.fg_count = outcome.fg_count;
  if (outcome.free_game_ended) s.select = -1;
  s.spin_type = plan.spin_type;
  if (plan.kind == SpinPlan::kBuy) s.free_sp_count -= 1;
  // The whole net amount goes to one pool: the second one when it covers the cost. Both stay
  // within 0 and kMaxCreditNanos (SettleFits), so nothing here can overflow.
  const int64_t net = outcome.win_nano - plan.cost_nano;
  if (plan.cost_nano <= s.real_balance_nano) {
    s.real_balance_nano += net;
  } else {
    s.balance_nano += net;
  }
  s.status = outcome.status;
  s.spin_balance_nano = util::SaturatingAdd(s.spin_balance_nano, plan.cost_nano);
  s.spin_count += 1;
  if (outcome.win_nano > 0) {
    s.win_balance_nano = util::SaturatingAdd(s.win_balance_nano, outcome.win_nano);
    s.win_count += 1;
  }
  s.bet_nano = plan.bet_nano;
}

void DropUnaffordablePurchases(player::Session& s) {
  if (s.free_sp_count <= 0) return;
  const I128 price = PriceOf(s.buy_bet_nano, s.free_sp_count);
  if (price > s.real_balance_nano && price > s.balance_nano) s.free_sp_count = 0;
}

bool ApplyPurchase(player::Session& s, double requested_bet, int64_t count) {
  const int64_t bet = util::NanosOf(requested_bet).value_or(0);
  // The pending count after the purchase must fit; the sum is checked as such, since
  // subtracting the stored count from the largest value overflows when that count is negative.
  int64_t pending = 0;
  const bool playable =
      ValidBet(bet) && count >= 1 && !__builtin_add_overflow(s.free_sp_count, count, &pending);
  if (!playable) return false;
  const I128 price = PriceOf(bet, count);
  const bool same_bet = s.free_sp_count <= 0 || bet == s.buy_bet_nano;
  const bool affordable = s.real_balance_nano >= price || s.balance_nano >= price;
  if (!(same_bet && s.fg_count <= 0 && affordable)) return false;
  s.free_sp_count = pending;
  s.buy_bet_nano = bet;
  s.bet_nano = bet;
  s.spin_type = player::kSpinBuyTrigger;
  return true;
}

}  // namespace korvu::game
