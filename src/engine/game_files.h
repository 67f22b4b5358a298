#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::engine {

// The file names of the game, in load order, and the directory they live in relative to
// the server's working directory. The reel set is one file per RTP variant, rtp_<N>.json,
// where N is the RTP in percent the variant is tuned to; 98 unless configured otherwise.
inline constexpr std::string_view kGameConfFile = "gameConf.json";
inline constexpr std::string_view kOddConfFile = "oddConf.json";
inline constexpr int64_t kDefaultRtp = 98;
inline constexpr std::string_view kGameFilesDir = "../../config/korvu";

// The reel-set file of RTP variant `rtp`: "rtp_<rtp>.json".
std::string ReelSetFile(int64_t rtp);

// One reel mode (base or free spins) of a reel set.
struct ReelInfo {
  double Hit = 0;                                // chance that a board is cut from the strips
  std::vector<std::vector<int64_t>> Reel;        // circular strips, reel 1 first
  std::vector<std::vector<int64_t>> ReelWeight;  // stop weights parallel to the strips
  std::vector<int64_t> AllWeight;                // derived: weight sum per reel
  int64_t Col = 3;                               // derived: window height
  std::vector<int64_t> Wild;                     // wilds that replace a placeholder 13
  std::vector<int64_t> WildWeight;               // weights parallel to Wild
  int64_t WildWeightTotal = 0;                   // derived

  // The window of reel i for a draw `randin` in [0, AllWeight[i]): the weighted stop and
  // the Col symbols from it onward, wrapping round the strip. A draw at or above the
  // weight sum (or a reel that does not exist) gives an empty window.
  std::vector<int64_t> Randmon(int64_t i, int64_t randin) const;
};

// One reel set (one reel-set file).
struct ReelConfig {
  ReelInfo Normal;
  ReelInfo Free;
  int64_t Weight = 0;
  std::map<int64_t, int64_t> WinFreeSpinCountWeight;  // free spins -> weight
  int64_t WinFreeSpinCountWeightTotal = 0;            // derived
};

struct ScatterInfo {
  std::map<std::string, int64_t> First;   // "min": scatters needed for an award
  std::map<std::string, int64_t> Extend;  // loaded, unused
};

struct GameConfig {
  ScatterInfo Scatter;
  std::vector<int64_t> WildMul;                // multiplier per position of a mode's Wild list
  std::vector<std::vector<int64_t>> Paylines;  // rows crossed on reels 1..5, line 1 first
};

struct OddConfig {
  double BaseBet = 0;
  std::map<int64_t, std::map<int64_t, int64_t>> Odds;  // symbol -> count -> pay
};

// The loaded game files. Immutable once loaded; Validate says whether they can be played.
struct GameTables {
  GameConfig GameConfigs;
  OddConfig OddConfigs;
  std::vector<ReelConfig> ReelConfigs;  // one per reel-set file, in load order
  int64_t allWeight = 0;                // sum of the sets' Weight
  // Lowercase hex SHA-256 of the game files' bytes exactly as they were read, concatenated
  // in load order (gameConf.json, oddConf.json, then the reel-set files); a file that could
  // not be opened adds nothing. The same bytes give the same hash whatever their JSON says,
  // so `cat gameConf.json oddConf.json rtp_98.json | sha256sum` reproduces it.
  std::string filesSha256;
  std::vector<std::string> reelSetFiles;   // the reel-set files loaded, in load order
  std::vector<std::string> reelSetSha256;  // the SHA-256 of each alone (empty: not opened)
};

// Loads the game files from `dir` (the directory itself). Failures are printed on
// standard output, one line each: "Error opening file: <reason>" or
// "Error decoding JSON: <reason>"; loading goes on with what could be read. Never throws
// for bad files. gameConf.json and oddConf.json match member names exactly and stop at
// the first bad member; the reel-set files match names without regard to case and leave a
// bad value at zero or empty.
GameTables LoadGameTables(const std::string& dir);
// The same with `reel_set_file` (a file name in `dir`) as the reel set.
GameTables LoadGameTables(const std::string& dir, std::string_view reel_set_file);

// The RTP variants whose reel-set files `dir` holds (rtp_<N>.json), ascending.
std::vector<int64_t> ReelSetVariants(const std::string& dir);

// Loads the game files from <working_dir>/../../config/korvu, as start-up does.
GameTables Init(const std::string& working_dir);

// Every fault of the tables that the engine could not play, one readable line each
// (empty when the tables are playable). Checked: five reels per mode with matching strip
// and weight lengths, non-negative weights with a positive sum, symbols 1 to 15; wild
// lists with parallel positive-total weights; paylines of five rows 0 to 2; WildMul long
// enough for every wild list; BaseBet above 0; a positive free-spin award total with
// sensible counts; no weight sum that overflows.
std::vector<std::string> Validate(const GameTables& tables);
// The game files of `dir` when they can be played; otherwise none, and `err` gets a line naming
// `dir` followed by one line per fault (as the command-line tools report them).
std::optional<GameTables> LoadPlayable(const std::string& dir, std::ostream& err);
// The same with the reel set of RTP variant `rtp`; a variant without its file is named in
// `err` (as ReelSetExists says it).
std::optional<GameTables> LoadPlayable(const std::string& dir, int64_t rtp, std::ostream& err);

// The largest RTP variant a setting may name, in percent.
inline constexpr int64_t kMaxRtp = 100;
// Whether `dir` holds the reel-set file of RTP variant `rtp` (1 to kMaxRtp); otherwise
// `message` says which file is missing and which variants the directory has.
bool ReelSetExists(const std::string& dir, int64_t rtp, std::string& message);

// Fills the derived fields of one reel mode (Col, AllWeight, WildWeightTotal). Sums that
// would overflow saturate at the largest value, which Validate then reports.
void updateReelWeight(ReelInfo& reel);

}  // namespace korvu::engine
