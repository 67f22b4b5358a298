// The market's rules as the handlers apply them: verdicts on planned spins, the state a
// played spin leaves, purchases, the bet table a stake limit leaves, and game info's fields.
#include "game/market.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>
#include <set>

#include "game/bet_info.h"

namespace korvu::game {
namespace {

using player::MarketTerms;

// Credits in billionths, for the small decimals of these tables.
int64_t N(double credits) { return std::llround(credits * 1e9); }

// Bet and cost get the same amount, so a case states one figure: the stake of a paid spin, the
// full price of a bought feature, zero for a free spin.
SpinPlan Plan(SpinPlan::Kind kind, double cost) {
  SpinPlan p;
  p.kind = kind;
  p.bet_nano = N(cost);
  p.cost_nano = N(cost);
  return p;
}

TEST(MarketTest, VerdictsOnPlannedSpins) {
  // Signed in at 1000; reality checks every 10000 ms; rounds 2500 ms apart; stake up to 1.
  MarketTerms m;
  m.name = "test";
  m.min_round_ms = 2500;
  m.max_stake_nano = N(1);
  m.reality_check_ms = 10000;
  m.signed_in_ms = 1000;
  constexpr auto P = SpinPlan::kPaid, F = SpinPlan::kFree, B = SpinPlan::kBuy, RF = SpinPlan::kRefuseFunds;
  constexpr auto OK = MarketVerdict::kAllowed, STAKE = MarketVerdict::kStake, PACE = MarketVerdict::kPace,
                 REAL = MarketVerdict::kReality;
  // A zero round_start or ack_at means that there has been none yet. With a round started at 2000
  // the next may start at 2000 + 2500 = 4500, so 4499 is too early. The first reality check falls
  // due at 1000 + 10000 = 11000; after an acknowledgement at 12000 the next is due at 22000. When
  // several rules apply, the stake is judged before missing credit and the pace before the reality
  // check.
  const struct {
    const char* name;
    SpinPlan::Kind kind;
    double cost;
    int64_t round_start, ack_at;
    bool ack;
    int64_t now;
    MarketVerdict verdict;
  } cases[] = {
      {"first round", P, 1, 0, 0, false, 1001, OK},
      {"stake at the maximum", P, 1, 0, 0, false, 1001, OK},
      {"stake above the maximum", P, 1.01, 0, 0, false, 1001, STAKE},
      {"a bought feature's stake is its price", B, 100, 0, 0, false, 1001, STAKE},
      {"stake judged before the credit", RF, 2, 0, 0, false, 1001, STAKE},
      {"one ms short of the pace", P, 1, 2000, 0, false, 4499, PACE},
      {"exactly the pace", P, 1, 2000, 0, false, 4500, OK},
      {"the paying spin of a feature is paced", B, 0.5, 2000, 0, false, 3000, PACE},
      {"a previous start ahead on this clock", P, 1, 9000, 0, false, 8000, PACE},
      {"free spins are never paced", F, 0, 4000, 0, false, 4001, OK},
      {"reality check not yet due", P, 1, 0, 0, false, 10999, OK},
      {"reality check due", P, 1, 0, 0, false, 11000, REAL},
      {"reality check due, acknowledged", P, 1, 0, 0, true, 11000, OK},
      {"free spins go on while a check is due", F, 0, 0, 0, false, 50000, OK},
      {"due again an interval after the acknowledgement", P, 1, 0, 12000, false, 21999, OK},
      {"due again, not acknowledged", P, 1, 0, 12000, false, 22000, REAL},
      {"pace before the reality check", P, 1, 10500, 0, true, 11000, PACE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so the shared terms stay as set above.
    MarketTerms t = m;
    t.round_start_ms = c.round_start;
    t.reality_ack_ms = c.ack_at;
    EXPECT_EQ(JudgeSpin(t, Plan(c.kind, c.cost), c.ack, c.now), c.verdict);
  }
  // No market: nothing is ever refused.
  MarketTerms none;
  // Times that would trip a rule if there were one: the last round began 1 ms earlier, and 999000
  // ms have passed since the sign-in.
  none.signed_in_ms = 1000;
  none.round_start_ms = 999999;
  EXPECT_EQ(JudgeSpin(none, Plan(P, 1e6), false, 1000000), OK);
}

TEST(MarketTest, PlayedRoundsKeepPaceAcknowledgementAndNetPosition) {
  MarketTerms m;
  m.reality_check_ms = 1000;
  m.signed_in_ms = 0;
  // The net position is win less cost: 0.1 - 0.3 = -0.2 credits, held in billionths. At 500 the
  // first check, due at 1000, is still ahead.
  NoteRound(m, Plan(SpinPlan::kPaid, 0.3), false, N(0.1), 500);
  EXPECT_EQ(m.round_start_ms, 500);
  EXPECT_EQ(m.reality_ack_ms, 0);  // no check was due
  EXPECT_EQ(m.net_nano, -200000000);
  NoteRound(m, Plan(SpinPlan::kFree, 0), true, N(0.7), 900);  // free spins neither start rounds nor acknowledge
  EXPECT_EQ(m.round_start_ms, 500);
  EXPECT_EQ(m.reality_ack_ms, 0);
  EXPECT_EQ(m.net_nano, 500000000);
  // The check has been due since 1000, so this time the acknowledgement counts and is stored with
  // the round's own time, 1200. The net becomes 0.5 - 100 + 123.456789012 = 23.956789012 credits.
  NoteRound(m, Plan(SpinPlan::kBuy, 100), true, N(123.456789012), 1200);
  EXPECT_EQ(m.round_start_ms, 1200);
  EXPECT_EQ(m.reality_ack_ms, 1200);
  EXPECT_EQ(m.net_nano, 500000000 - 100000000000 + 123456789012);
  // Counted from the acknowledgement: 1200 + 1000 - 1300 = 900 ms are left, and at 2200 none.
  EXPECT_EQ(RealityDueInMs(m, 1300), 900);
  EXPECT_EQ(RealityDueInMs(m, 2200), 0);
}

TEST(MarketTest, Purchases) {
  // The price is 100 times the bet and may equal the maximum: bet 1 costs 100 and passes, 1.01
  // costs 101 and does not. A maximum of 0 means no limit. In the last case the bet is rounded to
  // the billionth before it is multiplied; otherwise the price would be 100.00000004 and be
  // refused.
  const struct {
    const char* name;
    int64_t feature_buy;
    double max_stake, bet;
    bool allowed;
  } cases[] = {
      {"no market", 1, 0, 1000, true},
      {"buying off", 0, 0, 0.01, false},
      {"price at the maximum", 1, 100, 1, true},
      {"price above the maximum", 1, 100, 1.01, false},
      {"price as stored", 1, 100, 1.0000000004, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MarketTerms m;
    m.feature_buy = c.feature_buy;
    m.max_stake_nano = N(c.max_stake);
    EXPECT_EQ(PurchaseAllowed(m, c.bet), c.allowed);
  }
}

TEST(MarketTest, BetTableUpToTheMaximumStake) {
  // A maximum of 0 means no limit, and the text comes back byte for byte.
  EXPECT_EQ(BetTableUpTo(BetInfo, 0), BetInfo);
  const std::string limited = BetTableUpTo(BetInfo, 1);
  ASSERT_EQ(limited.front(), '\n');
  ASSERT_EQ(limited.back(), '\n');
  const auto before = nlohmann::json::parse(BetInfo);
  const auto after = nlohmann::json::parse(limited);
  // With 1 as the only multiplier, each listed size is itself a whole bet. USD 0.03 times 3, for
  // instance, now stands in the list as 0.09.
  EXPECT_EQ(after["Betmul"], nlohmann::json::array({1}));
  for (const auto& [currency, row] : before["Betdx"].items()) {
    SCOPED_TRACE(currency);
    // Exactly the bets the full table offers (size times multiplier) up to the maximum.
    std::set<int64_t> offered;
    // Amounts are compared as whole billionths, because products of doubles carry noise: 0.1 times
    // 3 is not exactly 0.3. The set also merges bets reached in two ways, such as 0.01 times 10
    // and 0.1 times 1.
    for (const auto& size : row["size"]) {
      for (const auto& mul : before["Betmul"]) {
        const int64_t nano = N(size.get<double>() * mul.get<double>());
        // The maximum itself stays: 0.5 times 2 is kept, 0.5 times 3 is not.
        if (nano <= 1000000000) offered.insert(nano);
      }
    }
    std::set<int64_t> listed;
    for (const auto& size : after["Betdx"][currency]["size"]) listed.insert(N(size.get<double>()));
    EXPECT_EQ(listed, offered);
    EXPECT_EQ(after["Betdx"][currency]["symbol"], row["symbol"]);
  }
  // USD: 0.01 ... 0.5 times 1 ... 10, up to 1; written shortest, whole numbers bare.
  EXPECT_NE(limited.find("                0.09,\n"), std::string::npos);
  // No comma follows, so 1 closes its list; the sixteen blanks place it in a currency's sizes and
  // not among the multipliers.
  EXPECT_NE(limited.find("                1\n"), std::string::npos);
  EXPECT_EQ(limited.find("1.0"), std::string::npos);
}

TEST(MarketTest, GameInfoTellsTheRules) {
  // The reply draws on two sources: the display choices come from these configured rules, the
  // limits and session figures from the terms below.
  conf::MarketRules rules;
  rules.Name = "test";
  rules.ShowRtp = true;
  rules.CelebrateSmallWins = false;
  MarketTerms m;
  m.name = "test";
  m.min_round_ms = 2500;
  m.max_stake_nano = N(1);
  m.feature_buy = 0;
  m.reality_check_ms = 60000;
  m.session_figures = 1;
  m.signed_in_ms = 1000;
  m.net_nano = -1500000000;
  slot::GetInfoRet ret;
  // At time 31000 the session is 31000 - 1000 = 30000 ms old, and the check due at 61000 is also
  // 30000 ms away.
  TellRules(rules, m, 96.5, 31000, ret);
  EXPECT_EQ(ret.market(), "test");
  EXPECT_EQ(ret.minroundms(), 2500);
  EXPECT_EQ(ret.maxstake(), 1);
  // Told in the negative, as quietsmallwins is: the flag is set when the feature is off, so a
  // reply without it means the usual behaviour.
  EXPECT_TRUE(ret.nofeaturebuy());
  EXPECT_EQ(ret.realitycheckms(), 60000);
  EXPECT_EQ(ret.realityduems(), 30000);
  EXPECT_TRUE(ret.showrtp());
  EXPECT_EQ(ret.rtp(), 96.5);
  EXPECT_TRUE(ret.quietsmallwins());
  EXPECT_TRUE(ret.sessionfigures());
  EXPECT_EQ(ret.sessionms(), 30000);
  // In billionths, so -1.5 credits, whereas maxstake above is in whole credits.
  EXPECT_EQ(ret.sessionnet(), -1500000000);
  // No market: not a byte more.
  slot::GetInfoRet none;
  // A return of 98 is passed in, yet it stays out of the reply when no market is set.
  TellRules(conf::MarketRules{}, MarketTerms{}, 98, 31000, none);
  EXPECT_EQ(none.ByteSizeLong(), 0u);
}

TEST(MarketTest, RtpOfReelSetFileName) {
  // The number is what stands between the prefix and the extension, and it may hold a dot of its
  // own, as 96.5 does. A name of another form gives 0.
  EXPECT_EQ(RtpOfReelSet("rtp_98.json"), 98);
  EXPECT_EQ(RtpOfReelSet("rtp_96.5.json"), 96.5);
  EXPECT_EQ(RtpOfReelSet("reels.json"), 0);
  EXPECT_EQ(RtpOfReelSet("rtp_98.yml"), 0);
}

}  // namespace
}  // namespace korvu::game
