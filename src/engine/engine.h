#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/documents.h"
#include "engine/game_files.h"
#include "engine/play_tables.h"
#include "engine/random_streams.h"
#include "engine/spin_core.h"
#include "engine/xoshiro.h"

namespace korvu::engine {

// The no-win boards' own generator, shared by all request threads: each draw holds a lock.
// The server's is a ChaCha20 generator like the random streams; tests and tools build a
// seeded xoshiro256** one so that no-win boards replay.
class ProGenerator {
 public:
  ProGenerator(KeySource key_source, ClockNanos clock)
      : strong_(std::make_unique<ChaCha20Generator>(std::move(key_source), std::move(clock))),
        seeded_(0) {}
  explicit ProGenerator(uint64_t seed) : seeded_(seed) {}

  int64_t Intn(int64_t n) {
    std::lock_guard lock(mu_);
    return strong_ ? strong_->Intn(n) : seeded_.Intn(n);
  }
  // True for the replayable generator of tests and tools.
  bool Seeded() const { return strong_ == nullptr; }

 private:
  std::mutex mu_;
  std::unique_ptr<ChaCha20Generator> strong_;
  Xoshiro256 seeded_;
};

// The game as the server plays it: the loaded tables (immutable), the tables prepared for
// play, the operators' random streams and the no-win generator `randPro`. The server builds
// one at start-up; tests and tools build their own with a fixed randPro seed. Safe to share
// between request threads: the tables are read-only, and the streams and randPro lock each
// draw.
class Engine {
 public:
  // Both take validated tables: they throw std::invalid_argument listing the faults
  // otherwise.
  //
  // The server's engine: the streams, the process-wide generator and randPro are all
  // ChaCha20 generators keyed from the operating system; `clock` only times their reseeding.
  // Nothing else can be given, so no setting can make the server's draws repeatable.
  explicit Engine(GameTables tables, ClockNanos clock = SteadyClockNanos);
  // For tests and tools, which inject their own IRandom: randPro is xoshiro256** seeded with
  // `pro_seed`, so that no-win boards replay; the streams stay as the server's.
  Engine(GameTables tables, uint64_t pro_seed);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const GameTables& Tables() const { return *tables_; }
  const PlayTables& Play() const { return *play_; }
  RandomRegistry& Streams() const { return *streams_; }
  ProGenerator& randPro() const { return *pro_; }

  // Creates the default operator's eight streams (kStreamNames), as start-up does.
  void InitRandom() const { streams_->InitDefaultStreams(); }

  // Set `idx` with its position; -1 draws a set by Weight with the process-wide generator;
  // any position that does not exist (or -1 with no positive weight) gives set 0.
  struct AxisChoice {
    const ReelConfig* config;
    int64_t index;
  };
  AxisChoice GetAxisConfig(int64_t idx) const;

  // The prepared form of a reel mode of these tables; throws std::invalid_argument for a
  // ReelInfo that does not belong to them.
  const PreparedMode& Mode(const ReelInfo& reels) const;
  const PreparedSet& Set(const ReelConfig& config) const;

 private:
  std::unique_ptr<const GameTables> tables_;
  std::unique_ptr<const PlayTables> play_;
  std::unique_ptr<RandomRegistry> streams_;
  std::unique_ptr<ProGenerator> pro_;

  void Prepare(GameTables tables, const ClockNanos& clock);
};

// ---- The engine's operations on documents ------------------------------------------------
// These play the same rules as spin_core.h and work on the JSON records; the round driver
// uses them through the core, tests use them to check each rule on its own.

using Cards = std::vector<std::vector<int64_t>>;

Cards ToCards(const Board& board);
// A board from an image's cards; missing entries read as 0.
Board FromCards(const NullableList<NullableList<int64_t>>& cards);

// A board of `reels` (one of the engine's modes); isFree does not change the draw.
Cards GetCard(const Engine& engine, IRandom& random, const ReelConfig& axisConfig,
              const ReelInfo& reels, bool isFree);

// Evaluates the image's board on every payline: appends a WinCombo per winning line, then
// sets WinGold, TotalWinGold, Mul (1) and WinCards from all WinCombo records of the image.
ImagesItem& GetWinCards(const Engine& engine, const ReelInfo& reels, ImagesItem& l);

// Counts the scatters of the image's board and, on a base board with enough of them,
// awards free spins (nine draws) and records the scatter pay.
void GetScatterGold(const Engine& engine, IRandom& random, const ReelConfig& axisConfig,
                    ImagesItem& l, bool isFree);
int64_t countScatter(const Cards& cards);

// Plays one spin: the images (always one), whether free spins were awarded and the
// sticky wilds to keep (on a free spin every wild of the final board; otherwise the
// argument unchanged). Sticky records outside the board are not placed.
struct SpinImageResult {
  std::vector<std::optional<ImagesItem>> images;
  bool isTriggerFree = false;
  std::vector<StickyWildInfo> stickyWilds;
};
SpinImageResult GetSpinImage(const Engine& engine, IRandom& random, const ReelConfig& axisConfig,
                             const ReelInfo& reels, bool isFree,
                             const std::vector<StickyWildInfo>& stickyWilds);

// Sticky-wild lists and their overlay form.
void applyStickyWild(Cards& cards, const std::vector<StickyWildInfo>& stickyWilds);
std::vector<StickyWildInfo> recordStickyWild(const Cards& cards);
StickyGrid ToStickyGrid(const NullableList<StickyWildInfo>& list);
inline StickyGrid ToStickyGrid(const std::vector<StickyWildInfo>& list) {
  return ToStickyGrid(NullableList<StickyWildInfo>(list));
}
std::vector<StickyWildInfo> FromStickyGrid(const StickyGrid& grid);

// No-win boards (from set 0's base strips and randPro) and the purchase board.
Cards getNoWinCards(const Engine& engine, IRandom& random);
std::vector<std::optional<ImagesItem>> getNoWinSpinImage(const Engine& engine, IRandom& random);
void insertScatter(const Engine& engine, IRandom& random,
                   std::vector<std::optional<ImagesItem>>& spinImages, const ReelConfig& config);
// Every position of the board that holds no scatter, reel by reel, row 0 first.
std::vector<std::array<int64_t, 2>> getReplaceableCards(const Cards& cardNames);

// A new image with the starting values of a spin (Mul 1, FreeMul 1, empty win lists).
ImagesItem NewImage();
// The document form of a core image.
ImagesItem ToImagesItem(const PlayTables& t, const SpinResult& img);

}  // namespace korvu::engine
