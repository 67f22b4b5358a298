// The plan of a spin: its kind, bet and cost from the session and the requested bet alone.
#include "game/spin_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "player/slot.h"

namespace korvu::game {
namespace {

using player::Session;

// Credits in billionths, for the small decimals of these tables.
int64_t N(double credits) { return std::llround(credits * 1e9); }

// Each row sets up a fresh session, asks PlanSpin for a plan and checks it in stages, because a
// refused plan answers fewer questions than one that will be played.
TEST(SpinPlanTest, KindBetAndCost) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr auto P = SpinPlan::kPaid, F = SpinPlan::kFree, B = SpinPlan::kBuy,
                 RB = SpinPlan::kRefuseBet, RF = SpinPlan::kRefuseFunds;
  const struct {
    const char* name;
    int64_t fg_count, pending;  // free spins left; purchases pending
    // A purchase costs 100 times its bet, so with buy_bet 1 and 1 asked the plan costs 100, and a
    // balance of 99 is refused for funds. The stored bet plays no part in that price.
    double buy_bet, stored_bet;
    int64_t spin_type;
    // One pool must cover the whole cost, as the two are not added up: 5 and 4 refuse a cost of 6
    // although they hold 9 together, while 5 and 6 pay it from the second.
    double balance, real;
    // The asked bet is judged after rounding to billionths: 1.0000000004 becomes 1, while 4e-10
    // becomes 0 and is refused.
    double asked;
    SpinPlan::Kind kind;
    double bet, cost;
    // The session's next type and the type given to the driver can differ. Paying for a purchase
    // moves the session to 3 but drives a 2; a free spin with a purchase pending keeps the session
    // at 2 and drives a 1.
    int64_t new_type, driver_type;
    bool warn_buy, warn_free;
  } cases[] = {
      {"paid spin", 0, 0, 0, 2, 0, 100000, 0, 2, P, 2, 2, 0, 0, false, false},
      {"paid at another bet", 0, 0, 0, 2, 0, 100000, 0, 0.5, P, 0.5, 0.5, 0, 0, false, false},
      {"stake as stored", 0, 0, 0, 2, 0, 100000, 0, 1.0000000004, P, 1, 1, 0, 0, false, false},
      {"stores as 0", 0, 0, 0, 2, 0, 100000, 0, 4e-10, RB, 0, 0, 0, 0, false, false},
      {"negative", 0, 0, 0, 2, 0, 100000, 0, -1, RB, -1, 0, 0, 0, false, false},
      {"not a number", 0, 0, 0, 2, 0, 100000, 0, kNaN, RB, kNaN, 0, 0, 0, false, false},
      {"too dear for both pools", 0, 0, 0, 2, 0, 5, 4, 6, RF, 6, 6, 0, 0, false, false},
      {"the second pool alone", 0, 0, 0, 2, 0, 5, 6, 6, P, 6, 6, 0, 0, false, false},
      {"free spin at its bet", 3, 0, 0, 2, 1, 100000, 0, 2, F, 2, 0, 1, 1, false, false},
      {"free spin asked at another bet", 3, 0, 0, 2, 1, 100000, 0, 7, F, 2, 0, 1, 1, false, true},
      {"free spin asked at 0", 3, 0, 0, 2, 1, 100000, 0, 0, F, 2, 0, 1, 1, false, true},
      {"free spin with no credit", 3, 0, 0, 2, 1, 0, 0, 2, F, 2, 0, 1, 1, false, false},
      {"bought free game", 3, 0, 0, 2, 3, 100000, 0, 2, F, 2, 0, 3, 3, false, false},
      {"paid after a free game", 0, 0, 0, 2, 1, 100000, 0, 2, P, 2, 2, 0, 0, false, false},
      {"pays for the purchase", 0, 1, 1, 1, 2, 100000, 0, 1, B, 1, 100, 3, 2, false, false},
      {"purchase at its bet, not stored bet", 0, 1, 1, 5, 2, 100000, 0, 1, B, 1, 100, 3, 2, false,
       false},
      {"other bet leaves it pending", 0, 1, 1, 1, 2, 100000, 0, 2, P, 2, 2, 2, 0, true, false},
      {"purchase waits for the free game", 2, 1, 1, 1, 2, 100000, 0, 1, F, 1, 0, 2, 1, false, false},
      {"purchase unaffordable", 0, 1, 1, 1, 2, 99, 0, 1, RF, 1, 100, 0, 0, false, false},
      {"purchase paid from the second pool", 0, 1, 1, 1, 2, 0, 100, 1, B, 1, 100, 3, 2, false,
       false},
      {"the largest bet", 0, 0, 0, 2, 0, 2e6, 0, 1e6, P, 1e6, 1e6, 0, 0, false, false},
      {"a billionth above the largest", 0, 0, 0, 2, 0, 2e6, 0, 1000000.000000001, RB, 0, 0, 0, 0, false, false},
      {"a bet of 1e12", 0, 0, 0, 2, 0, 2e6, 0, 1e12, RB, 0, 0, 0, 0, false, false},
      {"a third, to the billionth", 0, 0, 0, 2, 0, 5e5, 0, 333333.333333333, P, 333333.333333333,
       333333.333333333, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Session::Fresh("KORVU", "1", "t");
    s.fg_count = c.fg_count;
    s.free_sp_count = c.pending;
    s.buy_bet_nano = N(c.buy_bet);
    s.bet_nano = N(c.stored_bet);
    s.spin_type = c.spin_type;
    s.balance_nano = N(c.balance);
    s.real_balance_nano = N(c.real);
    const SpinPlan p = PlanSpin(s, c.asked);
    EXPECT_EQ(p.kind, c.kind);
    // A refused bet ends the row here. Its bet and cost columns are not compared, and for the NaN
    // row llround would have no defined value to compare with.
    if (p.kind == RB) continue;
    EXPECT_EQ(p.bet_nano, N(c.bet));
    EXPECT_EQ(p.cost_nano, N(c.cost));
    EXPECT_EQ(p.warn_buy_bet, c.warn_buy);
    EXPECT_EQ(p.warn_free_bet, c.warn_free);
    // Rows refused for funds get this far, so their bet and cost are checked, but their type
    // columns are only fillers.
    if (p.Refused()) continue;
    EXPECT_EQ(p.spin_type, c.new_type);
    EXPECT_EQ(p.driver_spin_type, c.driver_type);
  }
}

// The second pool pays when it covers the cost, otherwise the main pool does, and the win goes to
// the pool that paid. With 2 in the second pool, cost 2 and win 3 leave 3 there and the main 100
// untouched; with only 1 there, the main pool drops to 98.
TEST(SpinPlanTest, SettleChargesOnePoolAndCounts) {
  const struct {
    const char* name;
    double balance, real, cost, win;
    double want_balance, want_real;
  } cases[] = {
      {"main pool", 100, 0, 2, 0.5, 98.5, 0},
      {"second pool covers the cost", 100, 2, 2, 3, 100, 3},
      {"second pool short", 100, 1, 2, 0, 98, 1},
      {"sums are exact", 0.3, 0, 0.1, 0.2, 0.4, 0},
      {"beyond what a double holds", 14716666.666666667, 0, 3333333.333333333, 3333333.333333333,
       14716666.666666667, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Session::Fresh("KORVU", "1", "t");
    // From a million credits up, the row's amounts are written as integers: 14716666666666667 lies
    // above 2^53, where a double no longer holds every whole billionth, so going through N could
    // miss the exact value.
    s.balance_nano = c.balance < 1e6 ? N(c.balance) : 14716666666666667;
    s.real_balance_nano = N(c.real);
    // One purchase is pending, so that settling a kBuy plan can be seen to use it up.
    s.free_sp_count = 1;
    SpinPlan plan;
    plan.kind = SpinPlan::kBuy;
    plan.bet_nano = N(0.02);
    plan.cost_nano = c.cost < 1e6 ? N(c.cost) : 3333333333333333;
    plan.spin_type = player::kSpinBoughtFree;
    const int64_t win = c.win < 1e6 ? N(c.win) : 3333333333333333;
    ASSERT_TRUE(SettleFits(s, plan, win));
    SettleSpin(s, plan, SpinOutcome{"{}", 9, 1, false, win});
    EXPECT_EQ(s.balance_nano, c.want_balance < 1e6 ? N(c.want_balance) : 14716666666666667);
    EXPECT_EQ(s.real_balance_nano, N(c.want_real));
    EXPECT_EQ(s.free_sp_count, 0);
    EXPECT_EQ(s.spin_type, player::kSpinBoughtFree);
    // The session is fresh, so its running totals equal this single step's cost and win.
    EXPECT_EQ(s.spin_balance_nano, plan.cost_nano);
    EXPECT_EQ(s.spin_count, 1);
    EXPECT_EQ(s.win_count, c.win > 0 ? 1 : 0);
    EXPECT_EQ(s.win_balance_nano, win);
    EXPECT_EQ(s.bet_nano, N(0.02));
    EXPECT_EQ(s.fg_count, 9);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.data, "{}");
    EXPECT_EQ(s.select, 0);
  }
  // The outcome's flag is true here, unlike in the rows above, and that alone turns select from 0
  // to -1.
  Session s = Session::Fresh("KORVU", "1", "t");
  SettleSpin(s, SpinPlan{}, SpinOutcome{"", 0, 1, true, 0});
  EXPECT_EQ(s.select, -1) << "a free game that ended";
}

// A step whose credit would leave the exact range is refused; the lifetime totals saturate.
TEST(SpinPlanTest, SettlementStaysWithinTheLargestCredit) {
  const struct {
    const char* name;
    // These amounts are billionths, not credits, as the limit has to be tested to the last unit: 5
    // below the largest, minus cost 5, plus win 10 lands exactly on it, and 11 goes one over.
    int64_t balance, real, cost, win;
    bool fits;
  } cases[] = {
      {"up to the largest", util::kMaxCreditNanos - 5, 0, 5, 10, true},
      {"a billionth beyond", util::kMaxCreditNanos - 5, 0, 5, 11, false},
      {"a free spin beyond (it settles on the second pool)", 0, util::kMaxCreditNanos, 0, 1, false},
      {"a free spin beside a full main pool", util::kMaxCreditNanos, 0, 0, 1, true},
      {"the second pool beyond", 0, util::kMaxCreditNanos, 1, 2, false},
      {"the main pool while the second is full", util::kMaxCreditNanos - 1, util::kMaxCreditNanos, 0, 1, false},
      {"a win near int64", 0, 0, 0, INT64_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Session::Fresh("KORVU", "1", "t");
    s.balance_nano = c.balance;
    s.real_balance_nano = c.real;
    SpinPlan plan;
    // Rows named for free spins also use kPaid, with cost 0. An empty second pool covers a cost of
    // 0, so the win lands there even if the main pool has room.
    plan.kind = SpinPlan::kPaid;
    plan.cost_nano = c.cost;
    EXPECT_EQ(SettleFits(s, plan, c.win), c.fits);
  }
  Session s = Session::Fresh("KORVU", "1", "t");
  // One below the top of int64, so adding the cost of 10 would overflow; the total must stop at
  // INT64_MAX.
  s.spin_balance_nano = INT64_MAX - 1;
  SpinPlan plan;
  plan.kind = SpinPlan::kPaid;
  plan.cost_nano = 10;
  SettleSpin(s, plan, SpinOutcome{"", 0, 0, false, 0});
  EXPECT_EQ(s.spin_balance_nano, INT64_MAX);
}

// The price is 100 times bet times count and must fit in the main pool: a bet of 1000 costs
// exactly the 100000 held and passes, 1000.5 costs 100050 and is refused.
TEST(SpinPlanTest, Purchases) {
  const struct {
    const char* name;
    int64_t fg_count, pending;
    double buy_bet, balance;
    double bet;
    int64_t count;
    bool applied;
  } cases[] = {
      {"first purchase", 0, 0, 0, 100000, 2, 1, true},
      {"price equals the pool", 0, 0, 0, 100000, 1000, 1, true},
      {"price above the pool", 0, 0, 0, 100000, 1000.5, 1, false},
      {"count below 1", 0, 0, 0, 100000, 2, 0, false},
      {"bet stores as 0", 0, 0, 0, 100000, 1e-10, 1, false},
      {"during a free game", 3, 0, 0, 100000, 2, 1, false},
      {"more at the pending bet", 0, 2, 2, 100000, 2, 1, true},
      {"another bet while pending", 0, 2, 2, 100000, 3, 1, false},
      {"count overflows", 0, 2, 2, 100000, 2, INT64_MAX, false},
      {"the largest bet", 0, 0, 0, 2e8, 1e6, 1, true},
      {"above the largest bet", 0, 0, 0, 9e9, 1000000.000000001, 1, false},
      {"a bet of 1e12", 0, 0, 0, 9e9, 1e12, 1, false},
      {"a price beyond int64", 0, 0, 0, 9e9, 1e6, INT64_MAX / 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Session::Fresh("KORVU", "1", "t");
    s.fg_count = c.fg_count;
    s.free_sp_count = c.pending;
    s.buy_bet_nano = N(c.buy_bet);
    s.balance_nano = N(c.balance);
    // ApplyPurchase changes the session in place, so a copy is needed to show that a refusal left
    // it alone.
    const Session before = s;
    EXPECT_EQ(ApplyPurchase(s, c.bet, c.count), c.applied);
    if (c.applied) {
      // Purchases at the same bet add up: 2 pending and 1 more make 3. The sum is formed only for
      // accepted rows, since the row with count INT64_MAX would overflow it.
      EXPECT_EQ(s.free_sp_count, c.pending + c.count);
      EXPECT_EQ(s.buy_bet_nano, N(c.bet));
      EXPECT_EQ(s.bet_nano, N(c.bet));
      EXPECT_EQ(s.spin_type, player::kSpinBuyTrigger);
      EXPECT_EQ(s.balance_nano, N(c.balance)) << "a purchase takes no credit";
    } else {
      // Comparing the encoded sessions covers every stored field at once, without a list to keep
      // up to date.
      EXPECT_EQ(player::EncodeSession(s), player::EncodeSession(before));
    }
  }
}

}  // namespace
}  // namespace korvu::game
