/*
 * Turns the market setting into a MarketRules value. LoadMarket resolves the setting to a file and
 * a name, reads the whole text and passes it to ParseMarketRules, which looks up each YAML key in
 * a table of setters. A setter reads its value through a RuleReader, which checks kind and bounds,
 * and then writes one field. Problems found on the way go through Fail, so the caller gets a
 * complete set of rules or a MarketError.
 */
#include "conf/market.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "util/headers.h"

namespace korvu::conf {
namespace {

[[noreturn]] void Fail(std::string_view market, const std::string& why) {
  throw MarketError("market " + std::string(market) + ": " + why);
}

// Decides whether the setting is a name or a path. Upper case, dots and slashes make it a path, so
// "abc" is looked up under markets/ while "abc.yml" is not.
bool IsPlainName(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

// One rule's value, read strictly: a rule file is short and written for one purpose, so a
// value that does not read exactly as its kind is a mistake to report, not to guess at.
struct RuleReader {
  std::string_view market;
  std::string rule;
  // A reference, so a reader must not outlive the node it was built from; the parser uses one only
  // for the length of a setter call.
  const YAML::Node& node;

  const std::string& Scalar() const {
    if (!node.IsScalar()) Fail(market, "rule " + rule + " must be a single value");
    return node.Scalar();
  }
  int64_t Int(int64_t lo, int64_t hi, const std::string& bounds) const {
    const std::string& s = Scalar();
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    // The end pointer must reach the terminator, so "12ms" and "1.5" are refused, and errno
    // catches numbers too large for 64 bits. It is cleared first because strtoll sets it only on
    // failure.
    if (s.empty() || errno != 0 || *end != '\0') Fail(market, "rule " + rule + " is '" + s + "', not a whole number");
    if (v < lo || v > hi) Fail(market, "rule " + rule + " is " + s + "; it must be " + bounds);
    return v;
  }
  double Amount() const {
    const std::string& s = Scalar();
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (s.empty() || errno != 0 || *end != '\0') Fail(market, "rule " + rule + " is '" + s + "', not a number");
    // strtod also reads "nan" and "inf". NaN passes both comparisons, so the isfinite test is what
    // refuses it.
    if (!std::isfinite(v) || v < 0 || v > 1e9) {
      Fail(market, "rule " + rule + " is " + s + "; it must be 0 (no limit) or an amount up to 1000000000");
    }
    return v;
  }
  bool Flag() const {
    const std::string& s = Scalar();
    if (s == "true") return true;
    if (s == "false") return false;
    Fail(market, "rule " + rule + " is '" + s + "'; it must be true or false");
  }
};

using RuleSetter = std::function<void(const RuleReader&, MarketRules&)>;

const std::pair<std::string_view, RuleSetter> kRules[] = {
    {"MinRoundMs",
     [](const RuleReader& r, MarketRules& m) {
       m.MinRoundMs = r.Int(0, kMaxMinRoundMs, "0 to " + std::to_string(kMaxMinRoundMs) + " milliseconds");
     }},
    {"MaxStake", [](const RuleReader& r, MarketRules& m) { m.MaxStake = r.Amount(); }},
    {"FeatureBuy", [](const RuleReader& r, MarketRules& m) { m.FeatureBuy = r.Flag(); }},
    {"RealityCheckMs",
     [](const RuleReader& r, MarketRules& m) {
       m.RealityCheckMs = r.Int(0, kMaxRealityCheckMs, "0 (none) or " + std::to_string(kMinRealityCheckMs) + " to " +
                                                           std::to_string(kMaxRealityCheckMs) + " milliseconds");
       // Int has accepted everything from 0 to the maximum, but 1 to 99 is a gap in the allowed
       // values: 50 gets this far and fails here, while 0 and 100 pass.
       if (m.RealityCheckMs != 0 && m.RealityCheckMs < kMinRealityCheckMs) {
         Fail(r.market, "rule RealityCheckMs is " + std::to_string(m.RealityCheckMs) + "; it must be 0 (none) or at least " +
                            std::to_string(kMinRealityCheckMs) + " milliseconds");
       }
     }},
    {"SessionFigures", [](const RuleReader& r, MarketRules& m) { m.SessionFigures = r.Flag(); }},
    {"IdleTimeoutS",
     [](const RuleReader& r, MarketRules& m) {
       m.IdleTimeoutS = r.Int(kMinIdleTimeoutS, kMaxIdleTimeoutS,
                              std::to_string(kMinIdleTimeoutS) + " to " + std::to_string(kMaxIdleTimeoutS) + " seconds");
     }},
    {"ShowRtp", [](const RuleReader& r, MarketRules& m) { m.ShowRtp = r.Flag(); }},
    {"CelebrateSmallWins", [](const RuleReader& r, MarketRules& m) { m.CelebrateSmallWins = r.Flag(); }},
};

}  // namespace

MarketRules ParseMarketRules(std::string_view name, const std::string& yaml) {
  MarketRules m;
  m.Name = std::string(name);
  YAML::Node root;
  try {
    root = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    Fail(name, std::string("the rule file is not YAML: ") + e.what());
  }
  // An empty file loads as null and is valid: the market has its own name and the default rules.
  if (!root.IsDefined() || root.IsNull()) return m;
  if (!root.IsMap()) Fail(name, "the rule file must be a map of rules");
  for (const auto& kv : root) {
    // A key that is a list or a map becomes "?", which matches no rule and is reported as unknown
    // below.
    const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string("?");
    bool known = false;
    for (const auto& [rule, set] : kRules) {
      if (!util::EqualsIgnoreCase(key, rule)) continue;
      set(RuleReader{name, std::string(rule), kv.second}, m);
      known = true;
      break;
    }
    if (!known) Fail(name, "unknown rule " + key);
  }
  return m;
}

MarketRules LoadMarket(std::string_view market, const std::string& conf_dir) {
  // The comparison is exact: "None" is not a plain name either, so it would be taken as a file
  // path.
  if (market.empty() || market == "none") return MarketRules{};
  namespace fs = std::filesystem;
  fs::path file;
  std::string name;
  if (IsPlainName(market)) {
    name = std::string(market);
    file = fs::path(conf_dir) / "markets" / (name + ".yml");
  } else {
    file = fs::path(std::string(market));
    if (file.is_relative()) file = fs::path(conf_dir) / file;
    // Only the last extension is dropped: "rules/a.b.yml" names the market "a.b".
    name = file.stem().string();
  }
  // With an error code the check returns false instead of throwing, so file system errors also
  // surface as MarketError.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) Fail(market, "unknown market: no rule file " + file.string());
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // The input stream is tested, not the text stream: copying an empty file sets the fail bit on
  // the text stream, yet an empty rule file is allowed.
  if (!in) Fail(market, "cannot read the rule file " + file.string());
  return ParseMarketRules(name, text.str());
}

}  // namespace korvu::conf
