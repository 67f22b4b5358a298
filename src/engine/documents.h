#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::engine {

// The JSON documents of a spin (Images, the spin list) and of a round (CustomData, the
// round document), with their records.
//
// A list is either absent (written null) or present (written [...], possibly empty); the
// two differ, so lists are optional vectors. Lists of images hold references that may be
// absent (written null), hence optional images.
template <typename T>
using NullableList = std::optional<std::vector<T>>;

// One board position.
struct CardPos {
  int64_t X = 0;  // reel index, 0 = reel 1
  int64_t Y = 0;  // row index
  bool operator==(const CardPos&) const = default;
};

// A wild held in place during free spins.
struct StickyWildInfo {
  int64_t CardValue = 0;
  int64_t X = 0;
  int64_t Y = 0;
  bool operator==(const StickyWildInfo&) const = default;
};

// One winning payline.
struct WinCombo {
  NullableList<CardPos> WinPos;  // matching positions, reel 1 first
  int64_t Line = 0;              // payline number, from 1
  double WinGold = 0;            // the line's pay before its multiplier
  int64_t Mul = 0;               // line multiplier
  int64_t Count = 0;             // matching reels
  bool operator==(const WinCombo&) const = default;
};

// One board image.
struct ImagesItem {
  NullableList<NullableList<int64_t>> Cards;  // 5 reels of 3 rows
  double WinGold = 0;
  double TumbleWinGold = 0;
  double FreeGold = 0;
  int64_t FreeSpins = 0;
  int64_t GainedFreeSpins = 0;
  bool WonFreeSpins = false;
  NullableList<NullableList<int64_t>> WinCards;  // [x, y] pairs
  int64_t Mul = 0;
  double FreeMul = 0;
  double TotalWinGold = 0;
  NullableList<engine::WinCombo> WinCombo;
  bool MaxWin = false;
  NullableList<int64_t> FreeSpinsSeq;
  bool IsFree = false;
  bool operator==(const ImagesItem&) const = default;
};

using ImageList = NullableList<std::optional<ImagesItem>>;

// The spin list.
struct Images {
  ImageList Si;
  // {"si":[...]}. Never fails.
  std::string MarshalJSON() const;
};

// The round document.
struct CustomData {
  double Tw = 0;
  double Sstw = 0;
  int64_t Fsci = 0;
  int64_t Fsmi = 0;
  ImageList SpinImage;
  int64_t ScatterNum = 0;
  int64_t HitRateType = 0;
  int64_t FreeTimeType = 0;
  int64_t NewTypeNum = 0;
  int64_t AxleIndex = 0;
  NullableList<StickyWildInfo> StickyWilds;  // left out of the text when empty
  double TotalWin = 0;
  int64_t Idx = 0;
  bool operator==(const CustomData&) const = default;

  // The JSON text. Never fails.
  std::string MarshalJSON() const;
  // Appends the JSON text to `out` (no allocation beyond the growth of `out`).
  void AppendJSON(std::string& out) const;

  // Reads a document into this record: members in any order, exact names, unknown members
  // skipped whole, null members skipped, the later of two equal names wins. Stops at the
  // first fault and returns its description, keeping what was read before it; returns an
  // empty text on success. A document that is null changes nothing.
  std::string UnmarshalJSON(std::string_view data);
};

// Writers of the records, appending to `out`; they are the building blocks of the two
// documents and are exposed for tests and benchmarks.
void AppendJSON(std::string& out, const CardPos& v);
void AppendJSON(std::string& out, const StickyWildInfo& v);
void AppendJSON(std::string& out, const WinCombo& v);
void AppendJSON(std::string& out, const ImagesItem& v);
void AppendJSON(std::string& out, const Images& v);

// A float in the shortest text that reads back exactly: plain for decimal exponents -4 to
// 5, exponent form (1.5e+06, 5e-05) outside. A non-finite value, which valid game files
// cannot produce, is written as null.
void AppendFloat(std::string& out, double v);

}  // namespace korvu::engine
