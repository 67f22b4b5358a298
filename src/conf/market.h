#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvu::conf {

// The rules of the market the server is run for, read once at start-up from a rule file.
// The defaults are the rules of no market ("none"): exactly the game without them.
struct MarketRules {
  std::string Name = "none";
  // Milliseconds that must pass between the starts of two rounds a player pays for (a paid
  // spin or the spin that pays for a bought feature); 0: none.
  int64_t MinRoundMs = 0;
  // The largest stake of one round, in the units of the bet; 0: no limit. A bought feature's
  // stake is its price.
  double MaxStake = 0;
  bool FeatureBuy = true;
  // Milliseconds of session time after which a paid round waits for the player to
  // acknowledge a reality check; 0: none.
  int64_t RealityCheckMs = 0;
  // Whether the spin and game-info replies carry the session's time and net position.
  bool SessionFigures = false;
  // Seconds a session lives without a request.
  int64_t IdleTimeoutS = 300;
  // Rules only the page can follow: show the game's RTP; celebrate a win that does not
  // exceed the stake.
  bool ShowRtp = false;
  bool CelebrateSmallWins = true;

  bool IsNone() const { return Name == "none"; }
};

// Bounds of the rules a rule file may set.
inline constexpr int64_t kMaxMinRoundMs = 60000;
inline constexpr int64_t kMinIdleTimeoutS = 30;
inline constexpr int64_t kMaxIdleTimeoutS = 3600;
inline constexpr int64_t kMinRealityCheckMs = 100;
inline constexpr int64_t kMaxRealityCheckMs = 86400000;

// A rule file that cannot be used: the message names the market and the rule.
struct MarketError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The rules of the market the setting `market` names:
//   "none" (or empty)        no market: the defaults;
//   a name ([a-z0-9_-]+)     the rule file markets/<name>.yml in `conf_dir` (the directory of
//                            the configuration file);
//   anything else            the path of a rule file, relative to `conf_dir` unless absolute;
//                            the market is named after the file (its name without ".yml").
// Throws MarketError for a market without a readable rule file, and for a rule file with
// an unknown rule or a value out of its bounds.
MarketRules LoadMarket(std::string_view market, const std::string& conf_dir);

// The rules of the rule file text `yaml`, for the market `name`. Every key must name a rule
// (letter case ignored); a rule not given keeps its default. Throws MarketError.
MarketRules ParseMarketRules(std::string_view name, const std::string& yaml);

}  // namespace korvu::conf
