// Wins are paid down to the billionth. For every bet the shipped bet table offers, the
// shipped game's wins are whole billionths already, so rounding down pays exactly what
// rounding to nearest paid: only bets finer than the table see a difference.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <vector>

#include "engine/spin_core.h"
#include "game/bet_info.h"
#include "support/shipped_engine.h"
#include "util/float.h"

#include "util/money.h"

namespace korvu::game {
namespace {

// Every stake the bet table lists, in every currency.
std::set<double> TableBets() {
  std::set<double> bets;
  const nlohmann::json table = nlohmann::json::parse(BetInfo);
  for (const auto& [currency, entry] : table.at("Betdx").items()) {
    for (const auto& size : entry.at("size")) bets.insert(size.get<double>());
  }
  return bets;
}

// Sums of up to four wild multipliers (reels 2 to 5) of a mode; 1 without a wild.
std::set<int64_t> WildSums(const engine::PreparedMode& mode) {
  std::set<int64_t> sums = {0};
  for (int reel = 0; reel < 4; ++reel) {
    std::set<int64_t> next = sums;
    for (int64_t s : sums) {
      for (int64_t w : mode.wild) next.insert(s + engine::getWildMul(w, mode));
    }
    sums = next;
  }
  std::set<int64_t> muls;
  for (int64_t s : sums) muls.insert(s == 0 ? 1 : s);
  return muls;
}

// A board's line total in bets, as the engine adds it up: every line pay of the pay table
// at every wild multiplier, alone and with a second line beside it, and the scatter pays.
std::vector<double> RepresentativeWins(const engine::PlayTables& t) {
  std::vector<double> lines;
  std::set<int64_t> muls = WildSums(t.sets[0].normal);
  muls.merge(WildSums(t.sets[0].free));
  for (int64_t symbol = 0; symbol < engine::kSymbolSlots; ++symbol) {
    for (int64_t count = 3; count <= 5; ++count) {
      const int64_t odds = t.getOdds(symbol, count);
      if (odds == 0) continue;
      for (int64_t mul : muls) lines.push_back(engine::LineTotalGold(odds, mul, t.baseBet));
    }
  }
  std::vector<double> wins = lines;
  for (size_t i = 0; i < lines.size(); i += 7) {
    for (size_t j = 0; j < lines.size(); j += 5) wins.push_back(lines[i] + lines[j]);
  }
  for (int64_t count = 0; count < engine::kSymbolSlots; ++count) {
    if (const int64_t odds = t.getOdds(engine::kScatterCard, count); odds != 0) wins.push_back(static_cast<double>(odds));
  }
  return wins;
}

TEST(WinRounding, TheBetTablesWinsStoreAsBefore) {
  const engine::PlayTables& t = testing::ShippedEngine().Play();
  const std::set<double> bets = TableBets();
  const std::vector<double> wins = RepresentativeWins(t);
  ASSERT_GT(bets.size(), 20u);
  ASSERT_GT(wins.size(), 100u);
  size_t compared = 0;
  for (double bet : bets) {
    for (double v : wins) {
      const double before = util::RoundToBillionth(v * bet);  // to nearest, as wins were paid
      ASSERT_EQ(engine::ToMoney(v, bet), before) << "bet " << bet << ", win of " << v << " bets";
      ++compared;
    }
  }
  EXPECT_GT(compared, 2000u);
}

// Wins are paid in integer billionths, (pay x multiplier, summed) x bet / baseBet, down: for every
// bet of the table each line total pays what the floating-point computation paid, to the
// billionth (within what a double held to the billionth). At odd bets the floating-point
// computation was off by a billionth or two either way (the bet's own double, the product's
// rounding, a product within 4 epsilon below a billionth taken for it); the integers are the
// exact floor at every bet.
TEST(WinRounding, IntegerWinsPayWhatTheDoublesPaid) {
  const engine::PlayTables& t = testing::ShippedEngine().Play();
  const std::set<double> table = TableBets();
  std::set<double> bets = table;
  bets.insert({3333.333333333, 333333.333333333, 123456.789012345, 0.000000007, 7.7});
  std::vector<std::pair<int64_t, double>> totals;  // units, and the engine's double of them
  std::set<int64_t> muls = WildSums(t.sets[0].normal);
  muls.merge(WildSums(t.sets[0].free));
  for (int64_t symbol = 0; symbol < engine::kSymbolSlots; ++symbol) {
    for (int64_t count = 3; count <= 5; ++count) {
      const int64_t odds = t.getOdds(symbol, count);
      if (odds == 0) continue;
      for (int64_t mul : muls) totals.emplace_back(odds * mul, engine::LineTotalGold(odds, mul, t.baseBet));
    }
  }
  const size_t single = totals.size();
  for (size_t i = 0; i < single; i += 7) {
    for (size_t j = 0; j < single; j += 5) {
      totals.emplace_back(totals[i].first + totals[j].first, totals[i].second + totals[j].second);
    }
  }
  size_t compared = 0;
  for (double bet : bets) {
    const int64_t bet_nano = *util::NanosOf(bet);
    for (const auto& [units, gold] : totals) {
      const int64_t before = *util::NanosOf(engine::ToMoney(gold, bet));
      const int64_t now = engine::WinNanos(units, bet_nano, t.baseBetWhole);
      // Within what a double held to the billionth, a table bet's win is what it always was.
      if (table.count(bet) != 0 && now < int64_t{4000000} * util::kNanosPerCredit) {
        ASSERT_EQ(now, before) << "bet " << bet << ", units " << units;
      }
      __extension__ typedef __int128 I128;
      ASSERT_EQ(static_cast<I128>(now), static_cast<I128>(units) * bet_nano / 20) << "the exact floor (baseBet 20)";
      ++compared;
    }
  }
  EXPECT_GT(compared, 2000u);
}

// Below the table's finest bet the rounding shows: a fraction of a billionth is the
// house's, never the player's.
TEST(WinRounding, TinyBetsAreNotRoundedUp) {
  const struct {
    double bets, bet, want;
  } cases[] = {
      {0.5, 1e-9, 0},
      {1.5, 1e-9, 1e-9},
      {0.5, 3e-9, 1e-9},
      {2.5, 1e-9, 2e-9},
      {0.3, 1, 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bets << " bets at " << c.bet);
    EXPECT_EQ(engine::ToMoney(c.bets, c.bet), c.want);
  }
}

}  // namespace
}  // namespace korvu::game
