/*
 * Turns a directory of JSON game files into one GameTables, and picks reel windows from the
 * weights it loaded. Each load passes through LoadConfig, which reads the bytes, hashes them,
 * parses them and hands the document to a decoder. The decoders return a Fault text instead of
 * throwing: the game and pay-table decoders stop at the first fault, while the reel-set decoders
 * reset the bad field and read on. After a reel set is decoded, its sums are derived from the
 * weights, so sums written in the file are replaced. One running hash follows the load order and
 * is finished after the last file.
 */
#include "engine/game_files.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "util/path.h"

namespace korvu::engine {
namespace {

// Member order matters: a bad member of gameConf.json stops the reading there.
using Json = nlohmann::ordered_json;

// Decoding of one value; an empty text means success.
using Fault = std::string;

// Numbers are shown with their text, so a fault line tells 1.5 from 2.0; other kinds show just
// their type name, such as "string" or "array".
std::string KindOf(const Json& v) {
  if (v.is_number_float()) return "number " + v.dump();
  if (v.is_number()) return "number " + v.dump();
  return v.type_name();
}

// Fractions and exponent forms are refused even when whole: 3.0 is parsed as a float and ends in
// the fault text. On a fault `out` keeps its former value.
Fault DecodeInt(const Json& v, int64_t& out, std::string_view where) {
  if (v.is_null()) return {};  // a null leaves the value as it was
  // The library also calls unsigned values integers, and it parses literals without a minus sign
  // as unsigned. This branch therefore takes the negative ones.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  // The bound keeps the cast from wrapping: 9223372036854775808, one above the largest int64, fits
  // the unsigned type but is refused here.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return "cannot decode " + KindOf(v) + " into an integer at " + std::string(where);
}

// Integers are accepted as well, so 1 and 1.0 both give 1.0.
Fault DecodeFloat(const Json& v, double& out, std::string_view where) {
  if (v.is_null()) return {};
  if (v.is_number()) {
    out = v.get<double>();
    return {};
  }
  return "cannot decode " + KindOf(v) + " into a number at " + std::string(where);
}

Fault DecodeIntList(const Json& v, std::vector<int64_t>& out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_array())
    return "cannot decode " + KindOf(v) + " into a list of integers at " + std::string(where);
  // Decoding goes into a local list that is moved out at the end, so a fault halfway leaves `out`
  // untouched. The zeros are what null elements keep: [4, null, 6] becomes 4, 0, 6.
  std::vector<int64_t> list(v.size(), 0);
  for (size_t i = 0; i < v.size(); ++i) {
    Fault f = DecodeInt(v[i], list[i], std::string(where) + "[" + std::to_string(i) + "]");
    if (!f.empty()) return f;
  }
  out = std::move(list);
  return {};
}

Fault DecodeIntLists(const Json& v, std::vector<std::vector<int64_t>>& out,
                     std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_array())
    return "cannot decode " + KindOf(v) + " into a list of lists at " + std::string(where);
  std::vector<std::vector<int64_t>> lists(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // The path grows with the depth, so a bad third number in the first strip is reported at
    // reel[0][2].
    Fault f = DecodeIntList(v[i], lists[i], std::string(where) + "[" + std::to_string(i) + "]");
    if (!f.empty()) return f;
  }
  out = std::move(lists);
  return {};
}

Fault DecodeTextMap(const Json& v, std::map<std::string, int64_t>& out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_object()) return "cannot decode " + KindOf(v) + " into a map at " + std::string(where);
  std::map<std::string, int64_t> map;
  for (const auto& [key, value] : v.items()) {
    // map[key] creates the entry with 0 before decoding, so a null value still yields a key, with
    // value 0.
    Fault f = DecodeInt(value, map[key], std::string(where) + "." + key);
    if (!f.empty()) return f;
  }
  out = std::move(map);
  return {};
}

// Member names of integer maps are decimal integers written as strings.
Fault ParseIntKey(const std::string& key, int64_t& out, std::string_view where) {
  const char* end = key.data() + key.size();
  auto [ptr, ec] = std::from_chars(key.data(), end, out);
  // from_chars accepts no leading space or plus sign and stops at the first character it can't
  // use. Comparing ptr with the end therefore refuses "12x", which would otherwise pass as 12.
  if (key.empty() || ec != std::errc() || ptr != end) {
    return "cannot use member name \"" + key + "\" as an integer key at " + std::string(where);
  }
  return {};
}

Fault DecodeIntMap(const Json& v, std::map<int64_t, int64_t>& out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_object()) return "cannot decode " + KindOf(v) + " into a map at " + std::string(where);
  std::map<int64_t, int64_t> map;
  for (const auto& [key, value] : v.items()) {
    int64_t k = 0;
    std::string at = std::string(where) + "." + key;
    Fault f = ParseIntKey(key, k, at);
    // Different names can parse to one key, such as "8" and "08"; the later one then overwrites
    // the earlier value unless it is null.
    if (f.empty()) f = DecodeInt(value, map[k], at);
    if (!f.empty()) return f;
  }
  out = std::move(map);
  return {};
}

Fault DecodeOdds(const Json& v, std::map<int64_t, std::map<int64_t, int64_t>>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return "cannot decode " + KindOf(v) + " into a map at odds";
  std::map<int64_t, std::map<int64_t, int64_t>> odds;
  for (const auto& [key, value] : v.items()) {
    int64_t symbol = 0;
    std::string at = "odds." + key;
    Fault f = ParseIntKey(key, symbol, at);
    // A symbol whose value is null gets an empty pay map. Faults inside carry both keys: a bad pay
    // for count 5 of symbol 3 is reported at odds.3.5.
    if (f.empty()) f = DecodeIntMap(value, odds[symbol], at);
    if (!f.empty()) return f;
  }
  out = std::move(odds);
  return {};
}

// gameConf.json and oddConf.json: names match exactly, other members are skipped, and the
// first bad member ends the reading with what was read before it.
Fault DecodeGameConfig(const Json& doc, GameConfig& target) {
  // A document that is just null counts as success and leaves the target's defaults in place.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return "cannot decode " + KindOf(doc) + " into the game configuration";
  for (const auto& [name, value] : doc.items()) {
    Fault f;
    if (name == "scatter") {
      if (value.is_null()) continue;
      if (!value.is_object()) return "cannot decode " + KindOf(value) + " into scatter";
      for (const auto& [inner, inner_value] : value.items()) {
        if (inner == "first")
          f = DecodeTextMap(inner_value, target.Scatter.First, "scatter.first");
        else if (inner == "extend")
          f = DecodeTextMap(inner_value, target.Scatter.Extend, "scatter.extend");
        // Returning here ends the whole document, not just scatter. A `first` map decoded before a
        // bad `extend` stays in the target.
        if (!f.empty()) return f;
      }
    } else if (name == "wildMul") {
      f = DecodeIntList(value, target.WildMul, "wildMul");
    } else if (name == "paylines") {
      f = DecodeIntLists(value, target.Paylines, "paylines");
    }
    // An unknown name leaves the fault empty and the loop goes on. With wildMul bad and paylines
    // after it, Paylines stays empty; in the opposite order it is filled.
    if (!f.empty()) return f;
  }
  return {};
}

Fault DecodeOddConfig(const Json& doc, OddConfig& target) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return "cannot decode " + KindOf(doc) + " into the pay table";
  for (const auto& [name, value] : doc.items()) {
    Fault f;
    if (name == "baseBet")
      f = DecodeFloat(value, target.BaseBet, "baseBet");
    else if (name == "odds")
      f = DecodeOdds(value, target.Odds);
    if (!f.empty()) return f;
  }
  return {};
}

// Folds ASCII letters alone, independent of locale. The names compared with the result must be
// written in lowercase: "reelWeight" arrives as "reelweight".
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The reel-set file: names match without regard to case, unknown members are ignored, a bad
// value leaves its field at zero or empty and the rest is still read. The first fault is
// kept for the report.
void Note(Fault f, Fault& first) {
  if (!f.empty() && first.empty()) first = std::move(f);
}

// The decoder call is an argument, so the field has already been written, or left alone, when this
// runs. The reset matters because decoders keep the old value on a fault: after a good "hit", a
// bad "Hit" would otherwise leave the earlier number standing.
template <typename T>
void Lenient(Fault f, T& field, Fault& first) {
  if (f.empty()) return;
  field = T{};
  Note(std::move(f), first);
}

void DecodeReelInfo(const Json& v, ReelInfo& target, std::string_view where, Fault& first) {
  if (v.is_null()) return;
  // A mode of the wrong kind is noted and skipped, so its fields keep their defaults and the other
  // members of the set are still read.
  if (!v.is_object()) {
    Note("cannot decode " + KindOf(v) + " into a reel mode at " + std::string(where), first);
    return;
  }
  const std::string at(where);
  // Names differing only in case address the same field, and the later one in file order wins. The
  // derived members are decoded too, but updateReelWeight overwrites them during loading.
  for (const auto& [name, value] : v.items()) {
    const std::string key = Lower(name);
    if (key == "hit")
      Lenient(DecodeFloat(value, target.Hit, at + ".hit"), target.Hit, first);
    else if (key == "reel")
      Lenient(DecodeIntLists(value, target.Reel, at + ".reel"), target.Reel, first);
    else if (key == "reelweight")
      Lenient(DecodeIntLists(value, target.ReelWeight, at + ".reelWeight"), target.ReelWeight,
              first);
    else if (key == "wild")
      Lenient(DecodeIntList(value, target.Wild, at + ".wild"), target.Wild, first);
    else if (key == "wildweight")
      Lenient(DecodeIntList(value, target.WildWeight, at + ".wildWeight"), target.WildWeight,
              first);
    else if (key == "col")
      Lenient(DecodeInt(value, target.Col, at + ".col"), target.Col, first);
    else if (key == "allweight")
      Lenient(DecodeIntList(value, target.AllWeight, at + ".allWeight"), target.AllWeight, first);
    else if (key == "wildweighttotal")
      Lenient(DecodeInt(value, target.WildWeightTotal, at + ".wildWeightTotal"),
              target.WildWeightTotal, first);
  }
}

// Returns the first fault although later members were still decoded, so a non-empty result doesn't
// mean the target is empty.
Fault DecodeReelConfig(const Json& doc, ReelConfig& target) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return "cannot decode " + KindOf(doc) + " into a reel set";
  Fault first;
  for (const auto& [name, value] : doc.items()) {
    const std::string key = Lower(name);
    if (key == "normal")
      DecodeReelInfo(value, target.Normal, "normal", first);
    else if (key == "free")
      DecodeReelInfo(value, target.Free, "free", first);
    else if (key == "weight")
      Lenient(DecodeInt(value, target.Weight, "weight"), target.Weight, first);
    else if (key == "winfreespincountweight")
      Lenient(DecodeIntMap(value, target.WinFreeSpinCountWeight, "winFreeSpinCountWeight"),
              target.WinFreeSpinCountWeight, first);
    else if (key == "winfreespincountweighttotal")
      Lenient(DecodeInt(value, target.WinFreeSpinCountWeightTotal, "winFreeSpinCountWeightTotal"),
              target.WinFreeSpinCountWeightTotal, first);
  }
  return first;
}

// Reads one file of `dir` and hands the parsed document to `decode`. Prints the failure
// line on standard output; the target is left as it was when the file cannot be opened or
// is not JSON.
std::string HexDigest(crypto_hash_sha256_state& hash) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  // Finalising consumes the state: nothing may be added to this hash afterwards.
  crypto_hash_sha256_final(&hash, digest);
  // Two hex digits per byte plus the terminator: a 32-byte digest needs 65 characters, and 64
  // remain after the last is dropped.
  std::string hex(2 * sizeof digest + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest);
  hex.pop_back();  // the terminator sodium_bin2hex writes
  return hex;
}

// `file_sha256`, when given, gets the SHA-256 of the file's bytes alone.
template <typename Decode>
void LoadConfig(const std::string& dir, std::string_view cfg_name, crypto_hash_sha256_state& hash,
                Decode decode, std::string* file_sha256 = nullptr) {
  const std::string path = util::JoinPath({dir, cfg_name});
  std::ifstream in(path, std::ios::binary);
  // Leaving before the hash update is what makes an unopened file add nothing to the running hash
  // and leaves `file_sha256` as the caller set it.
  if (!in) {
    std::cout << "Error opening file: open " << path << ": " << std::strerror(errno) << std::endl;
    return;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string bytes = buffer.str();
  // Hashing comes before parsing, so a file with broken JSON still counts towards the hash.
  crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The running hash already holds the earlier files, so the digest of this one needs a state of
  // its own.
  if (file_sha256 != nullptr) {
    crypto_hash_sha256_state alone;
    crypto_hash_sha256_init(&alone);
    crypto_hash_sha256_update(&alone, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
    *file_sha256 = HexDigest(alone);
  }
  Json doc;
  try {
    doc = Json::parse(bytes);
  } catch (const Json::exception& e) {
    std::cout << "Error decoding JSON: " << e.what() << std::endl;
    return;
  }
  // The decoder may have filled part of its target before the fault; that part is kept and the
  // loading goes on.
  Fault f = decode(doc);
  if (!f.empty()) std::cout << "Error decoding JSON: " << f << std::endl;
}

int64_t SaturatingSum(const std::vector<int64_t>& values) {
  int64_t sum = 0;
  for (int64_t v : values) {
    // Overflow needs both operands on the same side of zero, so the sign of `v` tells which limit
    // was passed. The builtin leaves a wrapped number in `sum`, hence the immediate return, which
    // skips the remaining values.
    if (__builtin_add_overflow(sum, v, &sum)) return v > 0 ? INT64_MAX : INT64_MIN;
  }
  return sum;
}

// Adds the weights and ignores the keys: {10: 3, 15: 5} gives 8.
int64_t SaturatingMapSum(const std::map<int64_t, int64_t>& map) {
  std::vector<int64_t> values;
  for (const auto& [key, weight] : map) values.push_back(weight);
  return SaturatingSum(values);
}

}  // namespace

void updateReelWeight(ReelInfo& reel) {
  reel.Col = 3;
  // The list may hold sums read from the file or from an earlier call; without clearing, the new
  // ones would land behind them and no longer line up with the reels.
  reel.AllWeight.clear();
  for (const auto& weights : reel.ReelWeight) reel.AllWeight.push_back(SaturatingSum(weights));
  reel.WildWeightTotal = SaturatingSum(reel.WildWeight);
}

std::vector<int64_t> ReelInfo::Randmon(int64_t i, int64_t randin) const {
  // Strips and weights are loaded independently, so the reel must exist in both lists.
  if (i < 0 || static_cast<size_t>(i) >= ReelWeight.size() || static_cast<size_t>(i) >= Reel.size())
    return {};
  const auto& weights = ReelWeight[static_cast<size_t>(i)];
  const auto& strip = Reel[static_cast<size_t>(i)];
  // An empty strip would make the modulo below divide by zero.
  if (strip.empty()) return {};
  int64_t w = 0;
  for (size_t j = 0; j < weights.size(); ++j) {
    // Saturates as the AllWeight sum does, so with non-negative weights a draw below a saturated
    // AllWeight still finds a stop.
    if (__builtin_add_overflow(w, weights[j], &w)) w = INT64_MAX;
    // `w` is the running sum, so stop j owns as many draws as its weight. With weights 2, 3, 5,
    // draws 0-1 give stop 0, 2-4 stop 1 and 5-9 stop 2. A stop of weight 0 doesn't raise `w` and
    // is passed over.
    if (randin < w) {
      std::vector<int64_t> window;
      // On a strip of 20 symbols with Col 3, stop 19 shows positions 19, 0 and 1.
      for (int64_t m = 0; m < Col; ++m)
        window.push_back(strip[(j + static_cast<size_t>(m)) % strip.size()]);
      return window;
    }
  }
  return {};
}

std::string ReelSetFile(int64_t rtp) { return "rtp_" + std::to_string(rtp) + ".json"; }

GameTables LoadGameTables(const std::string& dir) {
  // The temporary file name lives until the call returns, and the tables store their own copy of
  // it.
  return LoadGameTables(dir, ReelSetFile(kDefaultRtp));
}

GameTables LoadGameTables(const std::string& dir, std::string_view reel_set_file) {
  GameTables tables;
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  // The order of these loads fixes filesSha256; swapping them would change the hash for identical
  // files.
  LoadConfig(dir, kGameConfFile, hash,
             [&](const Json& doc) { return DecodeGameConfig(doc, tables.GameConfigs); });
  LoadConfig(dir, kOddConfFile, hash,
             [&](const Json& doc) { return DecodeOddConfig(doc, tables.OddConfigs); });
  for (std::string_view file : {reel_set_file}) {
    ReelConfig set;
    std::string sha256;
    LoadConfig(
        dir, file, hash, [&](const Json& doc) { return DecodeReelConfig(doc, set); }, &sha256);
    // Runs even when the file could not be read: the set is then added with empty reels and weight
    // 0, which keeps ReelConfigs, reelSetFiles and reelSetSha256 parallel.
    updateReelWeight(set.Normal);
    updateReelWeight(set.Free);
    set.WinFreeSpinCountWeightTotal = SaturatingMapSum(set.WinFreeSpinCountWeight);
    // The builtin stores the wrapped sum on overflow, so it has to be replaced.
    if (__builtin_add_overflow(tables.allWeight, set.Weight, &tables.allWeight))
      tables.allWeight = INT64_MAX;
    tables.ReelConfigs.push_back(std::move(set));
    tables.reelSetFiles.emplace_back(file);
    tables.reelSetSha256.push_back(std::move(sha256));
  }
  tables.filesSha256 = HexDigest(hash);
  return tables;
}

std::vector<int64_t> ReelSetVariants(const std::string& dir) {
  std::vector<int64_t> variants;
  std::error_code ec;
  // With the error code given, a directory that can't be opened yields no entries, and the result
  // is empty.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Prefix and suffix take 9 characters together, so a longer name has at least one between
    // them.
    if (name.size() <= 9 || name.compare(0, 4, "rtp_") != 0 ||
        name.compare(name.size() - 5, 5, ".json") != 0)
      continue;
    int64_t rtp = 0;
    const char* first = name.data() + 4;
    const char* last = name.data() + name.size() - 5;
    const auto [end, err] = std::from_chars(first, last, rtp);
    // Rebuilding the name rejects other spellings of a number: "rtp_098.json" parses as 98 but
    // would be loaded as "rtp_98.json".
    if (err == std::errc() && end == last && rtp > 0 && ReelSetFile(rtp) == name)
      variants.push_back(rtp);
  }
  std::sort(variants.begin(), variants.end());
  return variants;
}

GameTables Init(const std::string& working_dir) {
  // Goes through the overload without a reel-set name, so the default RTP's file is used.
  return LoadGameTables(util::JoinPath({working_dir, kGameFilesDir}));
}

}  // namespace korvu::engine
