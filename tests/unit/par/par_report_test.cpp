// The PAR sheet's JSON and Markdown carry the computed figures under the documented names.
#include "par_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../engine/mini_game.h"
#include "engine/play_tables.h"

namespace korvu::par {
namespace {

using engine::ParSheet;

// Runs the PAR report writers on the mini game and compares their text with the computed sheet.
// Mini() prepares the tables and computes the sheet once, and both tests read that shared result,
// so neither may change it. One test parses the JSON back and checks it figure by figure against
// the sheet; the other searches the Markdown for whole table rows. The tables are kept beside the
// sheet because Markdown needs both.
struct Computed {
  engine::GameTables tables;
  ParSheet sheet;
};

// The first caller builds the result through the static's initialiser and later callers get the
// same object. It is held by a pointer that is not deleted, so it stays valid until the process
// ends.
const Computed& Mini() {
  static const Computed* computed = [] {
    auto* c = new Computed{engine::testing::MiniTables(), {}};
    // Must be set before PrepareTables, so that the sheet is computed from it. The Markdown test
    // looks for this same 0.75 as "probability 75.0000%".
    c->tables.ReelConfigs[0].Normal.Hit = 0.75;
    const engine::PlayTables play = engine::PrepareTables(c->tables);
    const engine::ParOutcome out = engine::ComputeParSheet(play);
    EXPECT_TRUE(out.ok());
    c->sheet = out.sheet;
    return c;
  }();
  return *computed;
}

TEST(ParReportTest, JsonHoldsTheFiguresAsFractions) {
  const ParSheet& s = Mini().sheet;
  const nlohmann::json j = nlohmann::json::parse(Json(s, "some/dir"));
  EXPECT_EQ(j["files"], "some/dir");
  const struct {
    const char* member;
    long double value;
  } top[] = {
      {"paid_rtp", s.paidRtp},
      {"base_rtp", s.baseRtp},
      {"free_rtp", s.freeRtp},
      {"buy_rtp", s.buyRtp},
      {"hit_frequency", s.hitFrequency},
      {"base_hit_frequency", s.baseHitFrequency},
      {"free_game_probability", s.freeGameProbability},
      {"mean_free_spins", s.meanFreeSpins},
      {"mean_free_game_win", s.meanFreeGameWin},
      {"error_bound", s.errorBound},
  };
  for (const auto& m : top) {
    SCOPED_TRACE(m.member);
    // Stops here when a name is absent: j is const, and operator[] on a const json needs the key
    // to exist.
    ASSERT_TRUE(j.contains(m.member));
    // The sheet computes in long double but the figure is read back as a double, so the expected
    // value is narrowed before comparing.
    EXPECT_DOUBLE_EQ(j[m.member].get<double>(), static_cast<double>(m.value));
  }
  // Fractions, not percentages, and the split adds up.
  EXPECT_LT(j["hit_frequency"].get<double>(), 1);
  EXPECT_NEAR(j["base_rtp"].get<double>() + j["free_rtp"].get<double>(),
              j["paid_rtp"].get<double>(), 1e-15);
  EXPECT_EQ(j["base_spin"]["scatter_count"].size(), 16u);
  EXPECT_EQ(j["base_spin"]["lines"].size(), s.base.lines.size());
  EXPECT_EQ(j["base_spin"]["lines"][0]["symbol"], s.base.lines[0].symbol);
  EXPECT_EQ(j["base_spin"]["bands"].size(), engine::kBands);
  // The band named ">=1000" must carry the last entry of the sheet's bands.
  EXPECT_DOUBLE_EQ(j["base_spin"]["bands"][">=1000"].get<double>(),
                   static_cast<double>(s.base.bands.back()));
  EXPECT_EQ(j["free_game"]["spin_win"].size(), s.free.spinWin.size());
  EXPECT_EQ(j["free_game"]["length_probability"].size(), s.free.lengthProbability.size());
  EXPECT_DOUBLE_EQ(j["free_game"]["nothing_won_probability"].get<double>(),
                   static_cast<double>(s.free.nothingWonProbability));
  EXPECT_DOUBLE_EQ(j["buy"]["price"].get<double>(), 100);
  EXPECT_DOUBLE_EQ(j["buy"]["hit_frequency"].get<double>(),
                   static_cast<double>(s.buy.hitFrequency));
}

TEST(ParReportTest, MarkdownDescribesTheFilesAndTheirFigures) {
  const Computed& c = Mini();
  const std::string md = Markdown(c.sheet, c.tables);
  char paid[32];
  // The L in the format matches the long double argument. The factor 100 turns the fraction into a
  // percentage, so 0.96 would print as 96.000000%.
  std::snprintf(paid, sizeof paid, "%.6Lf%%", c.sheet.paidRtp * 100);
  const std::string expected[] = {
      "## Symbols and pay table",
      "| 5 | ordinary | 5 | 10 | 20 |",  // the mini game's symbol 5
      "| 12 | scatter | 2 |",            // scatter pays only for 3
      "| base | 15 | x5 | 1 / 3 |",      // the third wild, multiplier 5
      "| 4 | 0 1 2 1 0 |",               // payline 4
      "probability 75.0000% (the hit rate 0.75)",
      "## Exact figures",
      std::string("| RTP of a paid round | ") + paid + " |",
      "| free spins | probability | expected win, bets | wins nothing |",
  };
  for (const std::string& line : expected) {
    EXPECT_NE(md.find(line), std::string::npos) << "missing: " << line << "\n" << md;
  }
}

}  // namespace
}  // namespace korvu::par
