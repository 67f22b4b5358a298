// The shipped RTP variants: each is tuned exactly to its name within the stated tolerances,
// keeps the 98 variant's character, and config/korvu/README.md holds the very sheet that
// korvu-par prints for it today.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/par_sheet.h"
#include "engine/play_tables.h"
#include "par_report.h"

namespace korvu::par {
namespace {

// Loads each reel set variant from the source tree, computes its PAR sheet and holds it to numeric
// limits and to the README. Compute turns an RTP number into tables and sheet, and ReadmeSheet
// cuts the matching block out of the README. The test computes variant 98 first, because the
// spread of the others is measured against it.
const std::string kDir = std::string(KORVU_SOURCE_DIR) + "/config/korvu";

struct Variant {
  engine::GameTables tables;
  engine::ParSheet sheet;
};

Variant Compute(int64_t rtp) {
  std::ostringstream err;
  std::optional<engine::GameTables> t = engine::LoadPlayable(kDir, rtp, err);
  EXPECT_TRUE(t.has_value()) << err.str();
  if (!t) return {};
  Variant v{std::move(*t), {}};
  const engine::ParOutcome out = engine::ComputeParSheet(engine::PrepareTables(v.tables));
  // The streamed front() is evaluated only when the check fails, so an empty list is not touched
  // on success.
  EXPECT_TRUE(out.ok()) << out.infeasible.front();
  v.sheet = out.sheet;
  return v;
}

// The README's block for one variant: the text between its two markers.
std::string ReadmeSheet(int64_t rtp) {
  std::ifstream in(kDir + "/README.md");
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  const std::string open = "<!-- korvu-par --rtp " + std::to_string(rtp) + " -->\n";
  const size_t from = text.find(open);
  // The returned text cannot match a sheet, so a missing block fails the comparison and names the
  // variant.
  if (from == std::string::npos) return "(no block for " + std::to_string(rtp) + ")";
  const size_t start = from + open.size();
  // Without an end marker find gives npos, and substr then clamps the length and returns the rest
  // of the file, which shows up as a difference.
  return text.substr(start, text.find("<!-- end -->", start) - start);
}

TEST(ShippedVariants, ExactToTheirNameWithTheSameCharacterAndTheirSheetInTheReadme) {
  // The list is compared in order, so adding or removing a variant file means updating it here.
  EXPECT_EQ(engine::ReelSetVariants(kDir), (std::vector<int64_t>{92, 94, 96, 98}));
  const Variant reference = Compute(98);
  const long double reference_sd = std::sqrt(reference.sheet.base.variance);
  for (int64_t rtp : engine::ReelSetVariants(kDir)) {
    SCOPED_TRACE("rtp_" + std::to_string(rtp) + ".json");
    const Variant v = rtp == 98 ? reference : Compute(rtp);
    const engine::ParSheet& s = v.sheet;
    // The name is a whole percentage: 96 gives a target of 0.96, so paidRtp must lie between
    // 0.9599 and 0.9601.
    const long double target = static_cast<long double>(rtp) / 100;
    EXPECT_NEAR(static_cast<double>(s.paidRtp), static_cast<double>(target), 0.0001);
    EXPECT_NEAR(static_cast<double>(s.buyRtp), static_cast<double>(target), 0.001);
    EXPECT_GE(s.hitFrequency, 0.20L);
    EXPECT_LE(s.hitFrequency, 0.35L);
    // The inverse of the probability is the mean number of spins per free game, here from 120 to
    // 300.
    EXPECT_GE(1 / s.freeGameProbability, 120.0L);
    EXPECT_LE(1 / s.freeGameProbability, 300.0L);
    // Compares standard deviations, not variances: the ratio may differ from 1 by 0.05. For 98 it
    // is exactly 1.
    EXPECT_NEAR(static_cast<double>(std::sqrt(s.base.variance) / reference_sd), 1.0, 0.05);
    EXPECT_NEAR(static_cast<double>(s.meanFreeSpins), 13.5, 1e-9);
    EXPECT_EQ(ReadmeSheet(rtp), Markdown(s, v.tables))
        << "regenerate with korvu-par --dir config/korvu --rtp " << rtp << " --markdown";
  }
}

}  // namespace
}  // namespace korvu::par
