#include "game/spin_plan.h"

#include <cmath>

#include "game/bet_info.h"
#include "player/slot.h"
#include "util/float.h"

namespace korvu::game {
namespace {

// A stake, as stored (nine decimals), must be a finite amount above 0: a NaN would poison
// the balance for good, a negative one would create money, and one that stores as 0 would
// play for nothing.
bool ValidBet(double stored_bet) { return std::isfinite(stored_bet) && stored_bet > 0; }

// The spin type the round driver plays: the purchase board only for the spin that pays
// for it; otherwise what the running free game says.
int64_t DriverSpinType(bool is_buy, int64_t fg_count, int64_t stored_type) {
  if (is_buy) return player::kSpinBuyTrigger;
  if (fg_count <= 0) return player::kSpinPaid;
  return stored_type == player::kSpinBoughtFree ? player::kSpinBoughtFree : player::kSpinFree;
}

}  // namespace

SpinPlan PlanSpin(const player::Session& s, double requested_bet) {
  SpinPlan p;
  p.bet = util::RoundToBillionth(requested_bet);
  const bool is_buy = s.free_sp_count > 0 && p.bet == s.buy_bet && s.fg_count == 0;
  if (!is_buy && s.fg_count <= 0 && !ValidBet(p.bet)) return p;  // kRefuseBet
  p.warn_buy_bet = s.free_sp_count > 0 && p.bet != s.buy_bet;
  if (is_buy) {
    p.kind = SpinPlan::kBuy;
    p.cost = util::RoundToBillionth(s.buy_bet * BuyBonus);
  } else if (s.fg_count > 0) {
    p.kind = SpinPlan::kFree;
    p.cost = 0;
    p.warn_free_bet = p.bet != s.bet;
    p.bet = s.bet;  // a free game is played at the bet it was won or bought at
  } else {
    p.kind = SpinPlan::kPaid;
    p.cost = p.bet;
  }
  if (p.cost > s.real_balance && p.cost > s.balance) {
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

void SettleSpin(player::Session& s, const SpinPlan& plan, SpinOutcome&& outcome) {
  s.data.swap(outcome.data);
  s.fg_count = outcome.fg_count;
  if (outcome.free_game_ended) s.select = -1;
  s.spin_type = plan.spin_type;
  if (plan.kind == SpinPlan::kBuy) s.free_sp_count -= 1;
  // The whole net amount goes to one pool: the second one when it covers the cost.
  if (plan.cost <= s.real_balance) {
    player::StoreAmount(s.real_balance, s.real_balance + (outcome.win - plan.cost));
  } else {
    player::StoreAmount(s.balance, s.balance + (outcome.win - plan.cost));
  }
  s.status = outcome.status;
  player::StoreAmount(s.spin_balance, s.spin_balance + plan.cost);
  s.spin_count += 1;
  if (outcome.win > 0) {
    player::StoreAmount(s.win_balance, s.win_balance + outcome.win);
    s.win_count += 1;
  }
  player::StoreAmount(s.bet, plan.bet);
}

void DropUnaffordablePurchases(player::Session& s) {
  if (s.free_sp_count <= 0) return;
  const double price = (s.buy_bet * BuyBonus) * static_cast<double>(s.free_sp_count);
  if (price > s.real_balance && price > s.balance) s.free_sp_count = 0;
}

bool ApplyPurchase(player::Session& s, double requested_bet, int64_t count) {
  const double bet = util::RoundToBillionth(requested_bet);
  const double price = static_cast<double>(count) * bet * BuyBonus;
  // The pending count after the purchase must fit; the sum is checked as such, since
  // subtracting the stored count from the largest value overflows when that count is negative.
  int64_t pending = 0;
  const bool playable =
      ValidBet(bet) && count >= 1 && !__builtin_add_overflow(s.free_sp_count, count, &pending);
  const bool same_bet = s.free_sp_count <= 0 || bet == s.buy_bet;
  const bool affordable = s.real_balance >= price || s.balance >= price;
  if (!(playable && same_bet && s.fg_count <= 0 && affordable)) return false;
  s.free_sp_count = pending;
  player::StoreAmount(s.buy_bet, bet);
  player::StoreAmount(s.bet, bet);
  s.spin_type = player::kSpinBuyTrigger;
  return true;
}

}  // namespace korvu::game
