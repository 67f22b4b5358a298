/*
 * Renders a finished PAR sheet as plain text, as one JSON object or as a Markdown document. The
 * probabilities and expectations arrive computed in the ParSheet; the code here scales, rounds and
 * lays them out, deriving little more than a standard deviation and "one in N" figures. Nearly all
 * numbers pass through Format, with small helpers on top for percentages and JSON values. JSON is
 * built inside out, each nested object becoming a string that its parent takes in as is. Markdown
 * also reads the game tables, joins its sections in order and then moves their headings one level
 * down.
 */
#include "par_report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <vector>

#include "engine/play_tables.h"
#include "engine/simulation.h"

namespace korvu::par {
namespace {

using engine::ParReal;
using engine::ParSheet;

// The attribute sits on a separate declaration because GCC does not accept it on a definition. It
// lets the compiler check arguments against the format: a ParReal needs the L modifier, and
// int64_t values are cast to long long for %lld.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The first vsnprintf only measures, and it uses up the argument list it is given; the copy
  // keeps args fresh for the second call, which writes.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // One byte more than the text, for the terminating zero that vsnprintf writes; the resize below
  // cuts it off again. A negative n, meaning a formatting error, gives an empty string.
  std::string out(static_cast<size_t>(std::max(n, 0)) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, args);
  va_end(args);
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// Takes a fraction, not a percentage: 0.98 prints as 98.000000%.
std::string Pct(ParReal v, int decimals = 6) { return Format("%.*Lf%%", decimals, v * 100); }

// A probability as a percentage, keeping four significant digits of the small ones.
std::string Prob(ParReal p) {
  if (p == 0) return "0";
  // Six decimals would leave few digits of a small value: 2.5e-7 would read 0.000025%, and here
  // becomes 2.5000e-05%. From 1e-5 upwards, which prints as 0.001000%, the fixed form is enough.
  if (p < 1e-5L) return Format("%.4Le%%", p * 100);
  return Pct(p);
}
// The mean number of trials per event: 0.02 gives 50.00. Zero is caught first, as its reciprocal
// has no finite value.
std::string OneIn(ParReal p) { return p > 0 ? Format("%.2Lf", 1 / p) : std::string("never"); }

// ---- JSON ----------------------------------------------------------------------------------

std::string Number(ParReal v) { return Format("%.17Lg", v); }

std::string Array(const std::vector<ParReal>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + Number(values[i]);
  return out + "]";
}

// Returns a JSON string literal, quotes included. Bytes from 0x80 up are copied as they are, so
// UTF-8 text stays UTF-8.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      out += Format("\\u%04x", c);
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Builds one JSON object member by member.
class Object {
 public:
  // `raw` goes in unchanged, so it must already be valid JSON: text has to pass through Quote
  // first, while nested objects, arrays and integers made by std::to_string fit as they are.
  // Members keep the order of the calls, and a repeated name is not detected.
  Object& Add(const std::string& name, const std::string& raw) {
    body_ += (body_.empty() ? "" : ",") + Quote(name) + ":" + raw;
    return *this;
  }
  // Figures are written as fractions with up to 17 significant digits, enough to tell any two
  // doubles apart. Both typed overloads end in the raw one, which alone places commas.
  Object& Add(const std::string& name, ParReal v) { return Add(name, Number(v)); }
  Object& Add(const std::string& name, const std::vector<ParReal>& v) {
    return Add(name, Array(v));
  }
  std::string str() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
};

// Symbol and count go through std::to_string and so take the raw overload, which writes them as
// integers. The lines form an array, "[]" when there are none, whereas the bands form an object
// keyed by the engine's band names.
std::string BaseJson(const engine::ParBaseSpin& b) {
  std::string lines = "[";
  for (size_t i = 0; i < b.lines.size(); ++i) {
    const engine::ParLineFigure& l = b.lines[i];
    lines += (i ? "," : "") + Object()
                                  .Add("symbol", std::to_string(l.symbol))
                                  .Add("count", std::to_string(l.count))
                                  .Add("rtp", l.rtp)
                                  .Add("lines_per_spin", l.linesPerSpin)
                                  .str();
  }
  lines += "]";
  Object bands;
  for (size_t i = 0; i < b.bands.size(); ++i) bands.Add(engine::BandName(i), b.bands[i]);
  return Object()
      .Add("strips_probability", b.stripsProbability)
      .Add("rtp", b.rtp)
      .Add("hit_frequency", b.hitFrequency)
      .Add("variance", b.variance)
      .Add("second_moment", b.secondMoment)
      .Add("max_win", b.maxWin)
      .Add("max_win_probability", b.maxWinProbability)
      .Add("scatter_count", b.scatterCount)
      .Add("free_game_probability", b.freeGameProbability)
      .Add("free_game_without_line_win", b.freeGameWithoutLineWin)
      .Add("lines", lines)
      .Add("bands", bands.str())
      .str();
}

// Takes the whole sheet rather than its free part because the last two members, the state count
// and the reel depth, are stored at the top level. The arrays are written from index 0, including
// entries that FreeTables leaves out.
std::string FreeJson(const ParSheet& s) {
  const engine::ParFreeGame& g = s.free;
  return Object()
      .Add("strips_probability", g.stripsProbability)
      .Add("length_probability", g.lengthProbability)
      .Add("mean_length", g.meanLength)
      .Add("spin_win", g.spinWin)
      .Add("win_by_length", g.winByLength)
      .Add("mean_win", g.meanWin)
      .Add("sticky_by_length", g.stickyByLength)
      .Add("mean_sticky_wilds", g.meanStickyWilds)
      .Add("nothing_won_by_length", g.nothingWonByLength)
      .Add("nothing_won_probability", g.nothingWonProbability)
      .Add("joint_states", std::to_string(s.jointStates))
      .Add("deciding_reels", std::to_string(s.nothingWonDepth))
      .str();
}

// ---- Markdown ------------------------------------------------------------------------------

const char* SymbolKind(int64_t s) {
  if (engine::isScatter(s)) return "scatter";
  if (engine::isWild(s)) return "wild";
  return "ordinary";
}

std::string PayTable(const engine::GameTables& t) {
  const double base_bet = t.OddConfigs.BaseBet;
  std::string out = "## Symbols and pay table\n\n";
  out += Format(
      "Pay-table values; a line win is value / %g of the total bet, times the line "
      "multiplier. The scatter's row is the scatter pay shown with an award (times "
      "the bet, not credited).\n\n",
      base_bet);
  // The columns are the union of the counts that any symbol pays for, since rows may differ. If
  // one symbol pays for 3 to 5 and another for 2 to 5, the table gets columns 2, 3, 4 and 5, and
  // the first symbol's cell under 2 stays blank.
  std::vector<int64_t> counts;
  for (const auto& [symbol, row] : t.OddConfigs.Odds) {
    for (const auto& [count, pay] : row) {
      if (std::find(counts.begin(), counts.end(), count) == counts.end()) counts.push_back(count);
    }
  }
  std::sort(counts.begin(), counts.end());
  out += "| symbol | kind |";
  for (int64_t c : counts) out += Format(" %lld |", static_cast<long long>(c));
  out += "\n|---|---|";
  for (size_t i = 0; i < counts.size(); ++i) out += "---|";
  out += "\n";
  for (const auto& [symbol, row] : t.OddConfigs.Odds) {
    out += Format("| %lld | %s |", static_cast<long long>(symbol), SymbolKind(symbol));
    for (int64_t c : counts) {
      auto it = row.find(c);
      out += it == row.end() ? " |" : Format(" %lld |", static_cast<long long>(it->second));
    }
    out += "\n";
  }
  // Only the first reel set is described here and in Reels, and Markdown takes the first file name
  // for the title. The tables must therefore hold at least one reel set.
  const engine::ReelConfig& set = t.ReelConfigs[0];
  out +=
      "\nWilds and their multipliers (a 13 on a strip is a placeholder replaced by a wild "
      "drawn by weight); a line's multiplier is the sum of those of its wilds, 1 without "
      "any:\n\n| mode | wild | multiplier | weight |\n|---|---|---|---|\n";
  for (const auto& [name, mode] : {std::pair{"base", &set.Normal}, std::pair{"free", &set.Free}}) {
    for (size_t k = 0; k < mode->Wild.size(); ++k) {
      // Multipliers are matched to wilds by position, not by symbol number; a wild beyond the end
      // of the list is shown with x1.
      const int64_t mul = k < t.GameConfigs.WildMul.size() ? t.GameConfigs.WildMul[k] : 1;
      out += Format("| %s | %lld | x%lld | %lld / %lld |\n", name,
                    static_cast<long long>(mode->Wild[k]), static_cast<long long>(mul),
                    static_cast<long long>(mode->WildWeight[k]),
                    static_cast<long long>(mode->WildWeightTotal));
    }
  }
  auto min = t.GameConfigs.Scatter.First.find("min");
  out += Format(
      "\n%lld or more scatters anywhere on a paid spin's board award free spins; "
      "free spins award none.\n",
      static_cast<long long>(min == t.GameConfigs.Scatter.First.end() ? 0 : min->second));
  return out;
}

std::string Paylines(const engine::GameTables& t) {
  const auto& lines = t.GameConfigs.Paylines;
  const size_t columns = 4;
  // Rounds up so that a last, partly filled column gets its place: 10 lines in 4 columns need (10
  // + 3) / 4 = 3 rows.
  const size_t rows = (lines.size() + columns - 1) / columns;
  std::string out = "## Paylines\n\nRow crossed on reels 1 to 5; row 0 is the top.\n\n|";
  for (size_t c = 0; c < columns; ++c) out += " line | rows |";
  out += "\n|";
  for (size_t c = 0; c < columns; ++c) out += "---|---|";
  out += "\n";
  for (size_t r = 0; r < rows; ++r) {
    out += "|";
    for (size_t c = 0; c < columns; ++c) {
      const size_t i = c * rows + r;
      if (i >= lines.size()) {
        out += " | |";
        continue;
      }
      std::string path;
      for (int64_t y : lines[i]) path += (path.empty() ? "" : " ") + std::to_string(y);
      out += Format(" %zu | %s |", i + 1, path.c_str());
    }
    out += "\n";
  }
  return out;
}

std::string Reels(const engine::GameTables& t, const ParSheet& s) {
  const engine::ReelConfig& set = t.ReelConfigs[0];
  std::string out = "## Reels\n\n";
  // The strings returned by Pct live until the end of this whole statement, so their c_str()
  // pointers are still valid while Format reads them.
  out += Format(
      "Base spins cut their board from the base strips with probability %s (the hit "
      "rate %g); otherwise they get a board without line wins. Free spins use the free "
      "strips with probability %s (hit rate %g). Symbols on each strip, and the sum of "
      "its stop weights:\n\n",
      Pct(s.base.stripsProbability, 4).c_str(), set.Normal.Hit,
      Pct(s.free.stripsProbability, 4).c_str(), set.Free.Hit);
  for (const auto& [name, mode] : {std::pair{"base", &set.Normal}, std::pair{"free", &set.Free}}) {
    // The heading spells out five reels while the rows below are kReels wide, so the two have to
    // agree.
    out += Format(
        "| %s | reel 1 | reel 2 | reel 3 | reel 4 | reel 5 |\n|---|---|---|---|---|---|\n", name);
    std::map<int64_t, std::array<int, engine::kReels>> counts;
    for (size_t x = 0; x < engine::kReels; ++x) {
      // A symbol's first appearance creates its array with zeros, so reels that lack the symbol
      // count 0 and get a blank cell. The map also sorts the rows by symbol.
      for (int64_t v : mode->Reel[x]) ++counts[v][x];
    }
    for (const auto& [symbol, per_reel] : counts) {
      out += Format("| %lld |", static_cast<long long>(symbol));
      for (int n : per_reel) out += n == 0 ? " |" : Format(" %d |", n);
      out += "\n";
    }
    out += "| length |";
    for (size_t x = 0; x < engine::kReels; ++x) out += Format(" %zu |", mode->Reel[x].size());
    out += "\n| weights |";
    for (size_t x = 0; x < engine::kReels; ++x)
      out += Format(" %lld |", static_cast<long long>(mode->AllWeight[x]));
    out += "\n\n";
  }
  // The number of draws is fixed wording, not read from the tables; only the choices, their
  // weights and the mean come from data. It must be kept in step with the way the engine draws the
  // award.
  out += "Free-spin award: the sum of nine draws from {";
  bool first = true;
  for (const auto& [spins, weight] : set.WinFreeSpinCountWeight) {
    out += Format("%s%lld: %lld", first ? "" : ", ", static_cast<long long>(spins),
                  static_cast<long long>(weight));
    first = false;
  }
  out += Format("} (free spins: weight), %.4Lf free spins on average.\n", s.free.meanLength);
  return out;
}

std::string Summary(const ParSheet& s) {
  // The guard keeps a zero variance, or one slightly below zero from rounding, from reaching the
  // square root, where a negative value would give NaN.
  const ParReal sd = s.base.variance > 0 ? std::sqrt(s.base.variance) : 0;
  std::string out = "### Per paid round\n\n| figure | exact |\n|---|---|\n";
  // Values are formatted to strings first because the rows mix percentages, plain numbers and
  // combined texts; one loop then prints them all alike. The price of 100 bets is fixed wording
  // here, while Json takes it from engine::kParBuyPrice.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"RTP of a paid round", Pct(s.paidRtp)},
      {"of which the paid spin's line wins", Pct(s.baseRtp)},
      {"of which the free games", Pct(s.freeRtp)},
      {"RTP of the bought feature (100 bets)", Pct(s.buyRtp)},
      {"hit frequency: paid rounds that win anything", Pct(s.hitFrequency)},
      {"paid spins with a line win", Pct(s.baseHitFrequency)},
      {"paid spins that award a free game",
       Pct(s.freeGameProbability) + " (once in " + OneIn(s.freeGameProbability) + " spins)"},
      {"free spins per free game", Format("%.6Lf", s.meanFreeSpins)},
      {"win of a free game, in bets", Format("%.6Lf", s.meanFreeGameWin)},
      {"free games that win nothing", Pct(s.free.nothingWonProbability)},
      {"sticky wilds when a free game ends", Format("%.6Lf", s.free.meanStickyWilds)},
      {"bought rounds that win anything", Pct(s.buy.hitFrequency)},
      {"variance of a paid spin's line win, bets^2",
       Format("%.6Lf (sd %.6Lf)", s.base.variance, sd)},
      {"largest line win of one paid spin",
       Format("%.2Lf bets, probability %.4Le", s.base.maxWin, s.base.maxWinProbability)},
  };
  for (const auto& [name, value] : rows) out += "| " + name + " | " + value + " |\n";
  return out;
}

std::string BaseTables(const ParSheet& s) {
  std::string out =
      "### The paid spin\n\nLine wins by symbol and length: share of the RTP, and "
      "how often such a line wins (winning lines per spin; one in so many spins).\n\n"
      "| symbol | count | RTP | lines per spin | one in |\n|---|---|---|---|---|\n";
  for (const engine::ParLineFigure& l : s.base.lines) {
    out += Format("| %lld | %d | %s | %.8Lf | %s |\n", static_cast<long long>(l.symbol), l.count,
                  Pct(l.rtp, 4).c_str(), l.linesPerSpin, OneIn(l.linesPerSpin).c_str());
  }
  out +=
      "\nScatters on the board: a paid spin's, and a bought feature's purchase board.\n\n"
      "| scatters | paid spin | purchase board |\n|---|---|---|\n";
  for (size_t n = 0; n < s.base.scatterCount.size(); ++n) {
    // A row is left out only when both boards give it zero probability; if just one can show that
    // many scatters, the other's cell reads 0. The loop runs over the paid spin's counts, so the
    // purchase board's list must be at least as long.
    if (s.base.scatterCount[n] == 0 && s.buy.scatterCount[n] == 0) continue;
    out += Format("| %zu | %s | %s |\n", n, Prob(s.base.scatterCount[n]).c_str(),
                  Prob(s.buy.scatterCount[n]).c_str());
  }
  out += "\nA paid spin's line win, in bets:\n\n| win | probability |\n|---|---|\n";
  for (size_t b = 0; b < s.base.bands.size(); ++b)
    out += "| " + engine::BandName(b) + " | " + Prob(s.base.bands[b]) + " |\n";
  return out;
}

std::string FreeTables(const ParSheet& s) {
  const engine::ParFreeGame& g = s.free;
  std::string out =
      "### The free game\n\nBy the number of free spins awarded: its probability, "
      "the expected win of the game and the probability that it wins nothing.\n\n"
      "| free spins | probability | expected win, bets | wins nothing |\n"
      "|---|---|---|---|\n";
  for (size_t n = 0; n < g.lengthProbability.size(); ++n) {
    // The index is the number of free spins itself, so lengths that cannot be awarded appear as
    // zero entries and are skipped. The win and nothing-won lists use the same index and must
    // reach as far.
    if (g.lengthProbability[n] == 0) continue;
    out += Format("| %zu | %s | %.6Lf | %s |\n", n, Prob(g.lengthProbability[n]).c_str(),
                  g.winByLength[n], Prob(g.nothingWonByLength[n]).c_str());
  }
  out +=
      "\nExpected win of free spin k (it does not depend on how many spins follow), and the "
      "sticky wilds held after it.\n\n| spin | expected win, bets | sticky wilds after |\n"
      "|---|---|---|\n";
  // The two lists are offset by one: spinWin[0] belongs to spin 1, while stickyByLength is indexed
  // by the spins already played. The row of spin 1 thus takes stickyByLength[1], and that list
  // needs one entry more than spinWin.
  for (size_t k = 0; k < g.spinWin.size(); ++k)
    out += Format("| %zu | %.6Lf | %.6Lf |\n", k + 1, g.spinWin[k], g.stickyByLength[k + 1]);
  return out;
}

}  // namespace

// The short form for a terminal: headline figures only, with no tables by symbol or length. The
// RTP lines carry eight decimals instead of the usual six.
std::string Text(const ParSheet& s, const std::string& dir) {
  std::string out =
      Format("KORVU PAR sheet of %s (exact; every figure within %.1Le, relative above 1)\n",
             dir.c_str(), s.errorBound);
  out += Format("  RTP                 %s  (paid rounds)\n", Pct(s.paidRtp, 8).c_str());
  out += Format("    base game         %s\n", Pct(s.baseRtp, 8).c_str());
  out += Format("    free games        %s\n", Pct(s.freeRtp, 8).c_str());
  out += Format("  bought feature      %s  (price 100 bets)\n", Pct(s.buyRtp, 8).c_str());
  out += Format(
      "  hit frequency       %s  (rounds that win anything; paid spins with a line win "
      "%s)\n",
      Pct(s.hitFrequency, 6).c_str(), Pct(s.baseHitFrequency, 6).c_str());
  out += Format("  free game           once in %.4Lf paid spins (%s)\n", 1 / s.freeGameProbability,
                Pct(s.freeGameProbability, 6).c_str());
  out += Format("  free game length    %.6Lf spins on average\n", s.meanFreeSpins);
  out += Format("  free game win       %.6Lf bets on average; wins nothing %s\n", s.meanFreeGameWin,
                Pct(s.free.nothingWonProbability, 4).c_str());
  out += Format("  sticky wilds        %.6Lf when a free game ends\n", s.free.meanStickyWilds);
  out += Format(
      "  paid spin's win     variance %.6Lf bets^2; largest %.2Lf bets (probability %.4Le)\n",
      s.base.variance, s.base.maxWin, s.base.maxWinProbability);
  return out;
}

// The directory is the one free text and goes through Quote; the nested parts are finished JSON
// and go in raw. Member names are what readers of the output look up, so renaming one changes the
// format for them.
std::string Json(const ParSheet& s, const std::string& dir) {
  return Object()
             .Add("files", Quote(dir))
             .Add("paid_rtp", s.paidRtp)
             .Add("base_rtp", s.baseRtp)
             .Add("free_rtp", s.freeRtp)
             .Add("buy_rtp", s.buyRtp)
             .Add("hit_frequency", s.hitFrequency)
             .Add("base_hit_frequency", s.baseHitFrequency)
             .Add("free_game_probability", s.freeGameProbability)
             .Add("mean_free_spins", s.meanFreeSpins)
             .Add("mean_free_game_win", s.meanFreeGameWin)
             .Add("error_bound", s.errorBound)
             .Add("variance_error_bound", s.varianceErrorBound)
             .Add("base_spin", BaseJson(s.base))
             .Add("free_game", FreeJson(s))
             .Add("buy", Object()
                             .Add("price", engine::kParBuyPrice)
                             .Add("scatter_count", s.buy.scatterCount)
                             .Add("free_game_probability", s.buy.freeGameProbability)
                             .Add("rtp", s.buy.rtp)
                             .Add("hit_frequency", s.buy.hitFrequency)
                             .str())
             .str() +
         "\n";
}

std::string Markdown(const ParSheet& s, const engine::GameTables& tables) {
  // Each section ends with a line feed, so the extra one leaves the blank line that separates it
  // from the next heading.
  std::string out = PayTable(tables) + "\n" + Paylines(tables) + "\n" + Reels(tables, s) + "\n";
  out += "## Exact figures\n\n";
  out += Format(
      "Computed from the game files alone by `korvu-par --markdown`, without sampling: "
      "every expectation is summed reel by reel, conditioned on what couples the reels "
      "(the hit draw, the reel a no-win board clears, the sticky wilds). Each figure "
      "lies within %.1Le of its exact value (relative to it above 1; variance within "
      "%.1Le); they are rounded to the digits shown.\n\n",
      s.errorBound, s.varianceErrorBound);
  out += Summary(s) + "\n" + BaseTables(s) + "\n" + FreeTables(s);
  // One sheet per reel set: its sections go one level below the reel set's title.
  std::string sheet = "## Reel set `" +
                      (tables.reelSetFiles.empty() ? std::string("?") : tables.reelSetFiles[0]) +
                      "`\n\n";
  size_t at = 0;
  while (at < out.size()) {
    // The end is one past the line feed, so the line is copied with it. If no line feed is left,
    // find returns npos, min picks the last index and the end becomes out.size(). Each pass moves
    // on by at least one character, even on a blank line.
    const size_t end = std::min(out.find('\n', at), out.size() - 1) + 1;
    // One more # lowers a heading by a level: "## Paylines" becomes "### Paylines", and "### The
    // free game" gets four. The title was put into `sheet` beforehand and keeps its level. Any
    // line that begins with # counts as a heading, so body text in the sections must not start
    // with one.
    if (out[at] == '#') sheet += '#';
    sheet.append(out, at, end - at);
    at = end;
  }
  return sheet;
}

}  // namespace korvu::par
