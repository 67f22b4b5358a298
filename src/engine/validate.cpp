/*
 * Checks loaded game tables before play and turns each problem found into a line of readable text.
 * Validate passes one Faults collector through the game, pay-table and reel-set checks; none of
 * them stops at its first fault, so one run reports problems from all parts of the tables.
 * LoadPlayable is the way in from disk: it confirms that the reel-set file for the RTP exists,
 * loads the tables, validates them, and returns them only if the fault list is empty. Otherwise
 * the reasons go to the given stream and the caller gets nullopt.
 */
#include <cmath>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/game_files.h"
#include "engine/play_tables.h"

namespace korvu::engine {
namespace {

// Limits that keep every sum of a spin far from overflow and a free-spin count within the
// 32-bit fields it travels in.
constexpr int64_t kMaxWildMul = 1000;
constexpr int64_t kMaxPay = 1000000000;
constexpr int64_t kMaxAwardSpins = 1000;

// Collects fault texts in the order they are added. Add turns each argument into text through the
// ToText overloads and joins them without separators, so callers put the spaces and punctuation in
// their literals.
class Faults {
 public:
  template <typename... A>
  void Add(const A&... parts) {
    std::string line;
    ((line += ToText(parts)), ...);
    list_.push_back(std::move(line));
  }
  // Moves the list out, so call it once, after the last check.
  std::vector<std::string> Take() { return std::move(list_); }

 private:
  static std::string ToText(const std::string& s) { return s; }
  static std::string ToText(const char* s) { return s; }
  static std::string ToText(std::string_view s) { return std::string(s); }
  // Streamed rather than passed to std::to_string, which prints six fixed decimals: 0.0000001
  // would read 0.000000, while here it reads 1e-07.
  static std::string ToText(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
  }
  // Takes the integer types; text and double arguments match the plain overloads above, which win
  // over a template.
  template <typename N>
  static std::string ToText(N n) {
    return std::to_string(n);
  }

  std::vector<std::string> list_;
};

// Adds the values into sum and returns false at the first overflow. On false, sum holds a wrapped
// value that must not be used, which is why callers read it only in their else branch. An empty
// list gives 0 and true.
bool SumFits(const std::vector<int64_t>& values, int64_t& sum) {
  sum = 0;
  for (int64_t v : values) {
    if (__builtin_add_overflow(sum, v, &sum)) return false;
  }
  return true;
}

// The strips of one mode: five reels, each a non-empty strip of symbols 1 to 15 with a
// weight per symbol, the weights non-negative with a positive sum. Returns whether a strip
// shows the placeholder 13 (then the mode's wild weights must sum above 0).
bool CheckReels(const ReelInfo& mode, const std::string& name, Faults& faults) {
  if (mode.Reel.size() < kReels) {
    faults.Add(name, ".reel has ", mode.Reel.size(), " reels, needs 5");
  }
  if (mode.ReelWeight.size() < kReels) {
    faults.Add(name, ".reelWeight has ", mode.ReelWeight.size(), " reels, needs 5");
  }
  bool shows_placeholder = false;
  // Runs to the shorter of the two lists, so both strip and weights can be indexed even when a
  // reel is missing from one; a count below five has been reported above. Reels past the fifth are
  // checked too.
  for (size_t i = 0; i < std::min(mode.Reel.size(), mode.ReelWeight.size()); ++i) {
    const std::string reel = name + " reel " + std::to_string(i + 1);
    const auto& strip = mode.Reel[i];
    const auto& weights = mode.ReelWeight[i];
    if (strip.empty()) faults.Add(reel, ": the strip is empty");
    if (strip.size() != weights.size()) {
      faults.Add(reel, ": the strip has ", strip.size(), " symbols but reelWeight has ",
                 weights.size(), " weights");
    }
    for (size_t j = 0; j < strip.size(); ++j) {
      if (strip[j] < 1 || strip[j] > 15)
        faults.Add(reel, ": symbol ", strip[j], " at position ", j, " is not 1 to 15");
      // A placeholder on a reel past the fifth does not make wild weights necessary.
      if (strip[j] == kWildPlaceholder && i < kReels) shows_placeholder = true;
    }
    // Once a negative weight is reported, the sum test is skipped: weights -3 and 1 give one fault
    // for the -3, not a second for the sum of -2.
    bool negative = false;
    for (size_t j = 0; j < weights.size(); ++j) {
      if (weights[j] < 0) {
        faults.Add(reel, ": weight ", weights[j], " at position ", j, " is negative");
        negative = true;
      }
    }
    int64_t sum = 0;
    if (!SumFits(weights, sum)) {
      faults.Add(reel, ": the weights overflow a 64-bit sum");
    } else if (!negative && sum <= 0) {
      faults.Add(reel, ": the weights sum to ", sum, ", need more than 0");
    }
  }
  return shows_placeholder;
}

// Checks the wild symbols and weights of one mode, which must pair up one to one. A zero weight
// sum is a fault only when a strip shows the placeholder, so a mode without wilds may leave both
// lists empty.
void CheckWilds(const ReelInfo& mode, const std::string& name, size_t wild_mul_size,
                bool shows_placeholder, Faults& faults) {
  if (mode.Wild.size() != mode.WildWeight.size()) {
    faults.Add(name, ".wild has ", mode.Wild.size(), " entries but wildWeight has ",
               mode.WildWeight.size());
  }
  for (int64_t w : mode.Wild) {
    if (w < 1 || w > 15) faults.Add(name, ".wild: symbol ", w, " is not 1 to 15");
  }
  bool negative = false;
  for (int64_t w : mode.WildWeight) {
    if (w < 0) {
      faults.Add(name, ".wildWeight: weight ", w, " is negative");
      negative = true;
    }
  }
  int64_t wild_total = 0;
  if (!SumFits(mode.WildWeight, wild_total)) {
    faults.Add(name, ".wildWeight overflows a 64-bit sum");
  } else if (shows_placeholder && !negative && wild_total <= 0) {
    faults.Add(name, ": the strips hold the wild 13 but wildWeight sums to ", wild_total,
               ", need more than 0");
  }
  // wildMul belongs to the game and is shared by the modes, so it may be longer than a mode's wild
  // list but not shorter.
  if (mode.Wild.size() > wild_mul_size) {
    faults.Add("wildMul has ", wild_mul_size, " entries, fewer than the ", mode.Wild.size(), " of ",
               name, ".wild");
  }
}

void CheckMode(const ReelInfo& mode, const std::string& name, size_t wild_mul_size,
               Faults& faults) {
  // The isfinite test is needed because NaN < 0 is false, so NaN would pass the range test alone.
  if (!std::isfinite(mode.Hit) || mode.Hit < 0)
    faults.Add(name, ".hit must be a number of at least 0, got ", mode.Hit);
  const bool shows_placeholder = CheckReels(mode, name, faults);
  CheckWilds(mode, name, wild_mul_size, shows_placeholder, faults);
}

void CheckGame(const GameConfig& game, Faults& faults) {
  if (game.Paylines.empty()) faults.Add("paylines: there are none");
  if (game.Paylines.size() > kMaxPaylines) {
    faults.Add("paylines: ", game.Paylines.size(), " lines, at most ", kMaxPaylines,
               " are supported");
  }
  for (size_t l = 0; l < game.Paylines.size(); ++l) {
    const auto& line = game.Paylines[l];
    // A line of the wrong length is still scanned below, so its bad rows are reported in the same
    // run.
    if (line.size() != kReels)
      faults.Add("payline ", l + 1, " has ", line.size(), " rows, needs 5");
    for (size_t k = 0; k < line.size(); ++k) {
      if (line[k] < 0 || line[k] >= kRows)
        faults.Add("payline ", l + 1, ": row ", line[k], " on reel ", k + 1, " is not 0 to 2");
    }
  }
  for (size_t k = 0; k < game.WildMul.size(); ++k) {
    if (game.WildMul[k] < 1 || game.WildMul[k] > kMaxWildMul) {
      faults.Add("wildMul[", k, "] = ", game.WildMul[k], " is not 1 to ", kMaxWildMul);
    }
  }
}

void CheckPayTable(const OddConfig& odd, Faults& faults) {
  // NaN and infinity stop here, before the whole-number test. A bet of 0 fails this branch, 2.5
  // fails the next one, and 20 is whole and passes if it is within kMaxBaseBet.
  if (!std::isfinite(odd.BaseBet) || odd.BaseBet <= 0) {
    faults.Add("baseBet must be above 0, got ", odd.BaseBet);
  } else if (odd.BaseBet != std::floor(odd.BaseBet) || odd.BaseBet > kMaxBaseBet) {
    // Wins are paid in whole billionths as (pay-table value x bet) / baseBet, in integers.
    faults.Add("baseBet must be a whole number up to ", kMaxBaseBet, ", got ", odd.BaseBet);
  }
  if (odd.Odds.empty()) faults.Add("odds: the pay table is empty");
  for (const auto& [symbol, row] : odd.Odds) {
    for (const auto& [count, pay] : row) {
      if (pay < 0 || pay > kMaxPay)
        faults.Add("odds: symbol ", symbol, " count ", count, " pays ", pay, ", not 0 to ",
                   kMaxPay);
    }
  }
}

// Checks both modes of one reel set, then its own weight, where 0 is accepted, and its table of
// awarded free spins. The name starts each fault about the set, so that faults of different sets
// can be told apart.
void CheckReelSet(const ReelConfig& set, const std::string& name, size_t wild_mul_size,
                  Faults& faults) {
  CheckMode(set.Normal, name + " normal", wild_mul_size, faults);
  CheckMode(set.Free, name + " free", wild_mul_size, faults);
  if (set.Weight < 0) faults.Add(name, ": weight ", set.Weight, " is negative");
  std::vector<int64_t> weights;
  bool negative = false;
  for (const auto& [spins, weight] : set.WinFreeSpinCountWeight) {
    if (spins < 0 || spins > kMaxAwardSpins) {
      faults.Add(name, " winFreeSpinCountWeight: ", spins, " free spins is not 0 to ",
                 kMaxAwardSpins);
    }
    if (weight < 0) {
      faults.Add(name, " winFreeSpinCountWeight: weight ", weight, " of ", spins,
                 " free spins is negative");
      negative = true;
    }
    // Negative weights are gathered too, but the flag keeps them from causing a second fault about
    // the sum. An empty table totals 0 and is reported.
    weights.push_back(weight);
  }
  int64_t total = 0;
  if (!SumFits(weights, total)) {
    faults.Add(name, " winFreeSpinCountWeight overflows a 64-bit sum");
  } else if (!negative && total <= 0) {
    faults.Add(name, " winFreeSpinCountWeight sums to ", total, ", need more than 0");
  }
}

}  // namespace

// An empty result means that the tables passed. Faults come in the order of the checks: game, pay
// table, then each reel set.
std::vector<std::string> Validate(const GameTables& tables) {
  Faults faults;
  CheckGame(tables.GameConfigs, faults);
  CheckPayTable(tables.OddConfigs, faults);
  if (tables.ReelConfigs.empty()) faults.Add("no reel set is loaded");
  for (size_t s = 0; s < tables.ReelConfigs.size(); ++s) {
    // File names are matched to reel sets by index; a set without a name is reported under the
    // default RTP's file name.
    const std::string name =
        s < tables.reelSetFiles.size() ? tables.reelSetFiles[s] : ReelSetFile(kDefaultRtp);
    CheckReelSet(tables.ReelConfigs[s], name, tables.GameConfigs.WildMul.size(), faults);
  }
  return faults.Take();
}

std::optional<GameTables> LoadPlayable(const std::string& dir, std::ostream& err) {
  return LoadPlayable(dir, kDefaultRtp, err);
}

// The file is looked for before loading, so an unknown RTP gets a message that lists the variants
// present instead of a load failure.
std::optional<GameTables> LoadPlayable(const std::string& dir, int64_t rtp, std::ostream& err) {
  std::string missing;
  if (!ReelSetExists(dir, rtp, missing)) {
    err << missing << "\n";
    return std::nullopt;
  }
  GameTables tables = LoadGameTables(dir, ReelSetFile(rtp));
  const std::vector<std::string> faults = Validate(tables);
  if (faults.empty()) return tables;
  err << "the game files in " << dir << " cannot be played:\n";
  for (const std::string& f : faults) err << "  " << f << "\n";
  return std::nullopt;
}

// Returns true and leaves message untouched when the variant's file is there; otherwise overwrites
// message with the reason. The range is tested before the disk, so an RTP of 0 is refused without
// looking for a file.
bool ReelSetExists(const std::string& dir, int64_t rtp, std::string& message) {
  const std::string file = ReelSetFile(rtp);
  // With an error code, is_regular_file returns false instead of throwing, so a path that cannot
  // be examined counts as a missing file.
  std::error_code ec;
  if (rtp > 0 && rtp <= kMaxRtp && std::filesystem::is_regular_file(dir + "/" + file, ec))
    return true;
  message = "RTP variant " + std::to_string(rtp) + " cannot be played: " +
            (rtp > 0 && rtp <= kMaxRtp
                 ? "its reel-set file " + dir + "/" + file + " does not exist"
                 : "an RTP variant is a whole percent from 1 to " + std::to_string(kMaxRtp));
  const std::vector<int64_t> variants = ReelSetVariants(dir);
  if (!variants.empty()) {
    message += " (variants there:";
    for (int64_t v : variants) message += " " + std::to_string(v);
    message += ")";
  }
  return false;
}

}  // namespace korvu::engine
