/*
 * Sets up an engine from checked game tables and offers the spin steps on records that can be
 * written as JSON. The constructors validate and prepare the tables once, and later calls read
 * them. Most free functions turn lists into a fixed board, run a Core function on it and turn the
 * result back into lists. Reel sets and modes are recognised by their address, so the references
 * passed in must point into the tables of the same engine. Random numbers come from the caller's
 * source, and for some steps also from the engine's own generator.
 */
#include "engine/engine.h"

#include <stdexcept>

namespace korvu::engine {

// The order matters: Prepare takes the clock by reference, and only afterwards is it moved into
// the generator.
Engine::Engine(GameTables tables, ClockNanos clock) {
  Prepare(std::move(tables), clock);
  pro_ = std::make_unique<ProGenerator>(OsRandomKey, std::move(clock));
}

// The seed reaches only pro_. The streams made in Prepare still take OsRandomKey, so the draw in
// GetAxisConfig does not follow the seed.
Engine::Engine(GameTables tables, uint64_t pro_seed) {
  Prepare(std::move(tables), SteadyClockNanos);
  pro_ = std::make_unique<ProGenerator>(pro_seed);
}

// Collects all reported faults into one exception, thrown before any member is set.
void Engine::Prepare(GameTables tables, const ClockNanos& clock) {
  std::vector<std::string> faults = Validate(tables);
  if (!faults.empty()) {
    std::string text = "the game files cannot be played:";
    for (const std::string& f : faults) text += "\n  " + f;
    throw std::invalid_argument(text);
  }
  // The tables must reach their final place on the heap before they are prepared, because Mode and
  // Set later compare addresses with those stored in play_.
  tables_ = std::make_unique<const GameTables>(std::move(tables));
  play_ = std::make_unique<const PlayTables>(PrepareTables(*tables_));
  streams_ = std::make_unique<RandomRegistry>(OsRandomKey, clock);
}

// An idx of -1 asks for a draw by weight. With weights 3, 1, 6 a draw of 3 passes the first set (3
// < 3 is false) and takes the second (3 < 4). A set of weight 0 is never drawn.
Engine::AxisChoice Engine::GetAxisConfig(int64_t idx) const {
  const auto& sets = tables_->ReelConfigs;
  if (idx == -1 && tables_->allWeight > 0) {
    const int64_t r = streams_->GlobalIntn(tables_->allWeight);
    int64_t sum = 0;
    for (size_t i = 0; i < sets.size(); ++i) {
      sum += sets[i].Weight;
      if (r < sum) return {&sets[i], static_cast<int64_t>(i)};
    }
  }
  if (idx >= 0 && static_cast<size_t>(idx) < sets.size())
    return {&sets[static_cast<size_t>(idx)], idx};
  // Reached for an idx out of range, or for -1 when there is no weight to draw by. There must be
  // at least one set.
  return {&sets[0], 0};
}

// Compares addresses, not contents: an equal copy of a ReelInfo throws.
const PreparedMode& Engine::Mode(const ReelInfo& reels) const {
  for (const PreparedSet& set : play_->sets) {
    if (set.normal.info == &reels) return set.normal;
    if (set.free.info == &reels) return set.free;
  }
  throw std::invalid_argument("the reel mode does not belong to this engine's tables");
}

const PreparedSet& Engine::Set(const ReelConfig& config) const {
  for (const PreparedSet& set : play_->sets) {
    if (set.config == &config) return set;
  }
  throw std::invalid_argument("the reel set does not belong to this engine's tables");
}

Cards ToCards(const Board& board) {
  Cards cards(kReels);
  for (size_t x = 0; x < kReels; ++x) cards[x].assign(board[x].begin(), board[x].end());
  return cards;
}

// Always gives a full board: absent or short columns leave zeros, and surplus reels or rows are
// ignored.
Board FromCards(const NullableList<NullableList<int64_t>>& cards) {
  Board board{};
  if (!cards) return board;
  for (size_t x = 0; x < kReels && x < cards->size(); ++x) {
    const auto& column = (*cards)[x];
    if (!column) continue;
    for (size_t y = 0; y < kRows && y < column->size(); ++y) board[x][y] = (*column)[y];
  }
  return board;
}

namespace {

NullableList<NullableList<int64_t>> ToNullableCards(const Board& board) {
  NullableList<NullableList<int64_t>> cards(std::in_place);
  cards->reserve(kReels);
  for (const auto& column : board) cards->emplace_back(std::in_place, column.begin(), column.end());
  return cards;
}

// Appends each position not listed yet, in order, to `winCards`.
void MarkPosition(int64_t x, int64_t y, bool (&marked)[kReels][kRows],
                  std::vector<NullableList<int64_t>>& winCards) {
  // Positions off the board have no cell in marked, so they are appended each time, even when
  // repeated.
  const bool on_board = x >= 0 && x < kReels && y >= 0 && y < kRows;
  if (on_board) {
    bool& m = marked[x][y];
    if (m) return;
    m = true;
  }
  // The initializer list is needed: passing x and y directly would build a vector of x copies of
  // y.
  winCards.emplace_back(std::in_place, std::initializer_list<int64_t>{x, y});
}

}  // namespace

// The three lists are present but empty, so they are written as [] and not null, while
// FreeSpinsSeq stays absent. The multipliers start at the neutral 1.
ImagesItem NewImage() {
  ImagesItem l;
  l.Cards.emplace();
  l.WinCards.emplace();
  l.WinCombo.emplace();
  l.Mul = 1;
  l.FreeMul = 1;
  return l;
}

ImagesItem ToImagesItem(const PlayTables& t, const SpinResult& img) {
  ImagesItem l = NewImage();
  l.Cards = ToNullableCards(img.cards);
  l.WinGold = img.winGold;
  l.TumbleWinGold = img.tumbleWinGold;
  l.FreeGold = img.freeGold;
  l.FreeSpins = img.freeSpins;
  l.GainedFreeSpins = img.gainedFreeSpins;
  l.WonFreeSpins = img.wonFreeSpins;
  l.TotalWinGold = img.totalWinGold;
  bool marked[kReels][kRows] = {};
  for (int32_t i = 0; i < img.lineCount; ++i) {
    const LineWin& w = img.lines[static_cast<size_t>(i)];
    const auto& rows = t.paylines[static_cast<size_t>(w.line - 1)];
    WinCombo combo;
    combo.WinPos.emplace();
    for (int32_t k = 0; k < w.count; ++k) {
      const CardPos pos{k, rows[static_cast<size_t>(k)]};
      combo.WinPos->push_back(pos);
      // The marks are shared by all lines, so a position that lies on two winning lines is listed
      // once in WinCards but appears in both WinPos lists.
      MarkPosition(pos.X, pos.Y, marked, *l.WinCards);
    }
    combo.Line = w.line;
    combo.WinGold = w.winGold;
    combo.Mul = w.mul;
    combo.Count = w.count;
    l.WinCombo->push_back(std::move(combo));
  }
  // Without a sequence the field stays absent, which differs from an empty list.
  if (img.hasSeq) l.FreeSpinsSeq.emplace(img.seq.begin(), img.seq.end());
  return l;
}

// The axis config is only checked for belonging to the engine. The reels argument alone selects
// the mode, so isFree has no effect.
Cards GetCard(const Engine& engine, IRandom& random, const ReelConfig& axisConfig,
              const ReelInfo& reels, bool /*isFree*/) {
  (void)engine.Set(axisConfig);
  Board board{};
  GetCardCore(random, engine.Mode(reels), board);
  return ToCards(board);
}

// Appends to the records already in the image, then prices them all again. A second call on the
// same image would add its lines twice, so start with an empty WinCombo.
ImagesItem& GetWinCards(const Engine& engine, const ReelInfo& reels, ImagesItem& l) {
  const PlayTables& t = engine.Play();
  const PreparedMode& mode = engine.Mode(reels);
  const Board board = FromCards(l.Cards);
  if (!l.WinCombo) l.WinCombo.emplace();

  // 1. One record per winning payline, in payline order.
  for (size_t i = 0; i < t.paylines.size(); ++i) {
    int64_t symbol = 0;
    int64_t mul = 1;
    const auto& rows = t.paylines[i];
    const int32_t count = matchLine(board, rows, mode, symbol, mul);
    if (count < 3) continue;
    WinCombo combo;
    combo.WinPos.emplace();
    for (int32_t k = 0; k < count; ++k) combo.WinPos->push_back({k, rows[static_cast<size_t>(k)]});
    combo.Line = static_cast<int64_t>(i + 1);
    combo.Mul = mul;
    combo.Count = count;
    l.WinCombo->push_back(std::move(combo));
  }

  // 2. Pays and totals over every record of the image, the ones it held before included.
  bool marked[kReels][kRows] = {};
  std::vector<NullableList<int64_t>> winCards;
  double total = 0;
  for (WinCombo& combo : *l.WinCombo) {
    int64_t symbol = 0;
    // Records carry no symbol, so it is looked up on reel 1 at the row of the first position.
    // Without positions, or with a row off the board, symbol 0 is priced.
    if (combo.WinPos && !combo.WinPos->empty()) {
      const int64_t y = combo.WinPos->front().Y;
      if (y >= 0 && y < kRows) symbol = board[0][static_cast<size_t>(y)];
      for (const CardPos& pos : *combo.WinPos) MarkPosition(pos.X, pos.Y, marked, winCards);
    }
    const int64_t odds = t.getOdds(symbol, combo.Count);
    combo.WinGold = LineRecordGold(odds, t.baseBet);
    int64_t product = 0;
    // If the product does not fit in int64, the amount is computed in doubles, giving up exactness
    // instead of wrapping around.
    if (__builtin_mul_overflow(odds, combo.Mul, &product)) {
      total += static_cast<double>(odds) * static_cast<double>(combo.Mul) / t.baseBet;
    } else {
      total += LineTotalGold(odds, combo.Mul, t.baseBet);
    }
  }
  // The totals are replaced, not added to, since the sum already includes the earlier records.
  l.WinGold = total;
  l.Mul = 1;
  l.TotalWinGold = total;
  l.WinCards = std::move(winCards);
  return l;
}

int64_t countScatter(const Cards& cards) {
  int64_t n = 0;
  for (const auto& column : cards) {
    for (int64_t c : column) n += isScatter(c) ? 1 : 0;
  }
  return n;
}

// Works on a copy of the board and leaves the image alone unless free spins were won. Then
// FreeSpins is added to, while the other fields are replaced.
void GetScatterGold(const Engine& engine, IRandom& random, const ReelConfig& axisConfig,
                    ImagesItem& l, bool isFree) {
  SpinResult img;
  img.Reset();
  img.cards = FromCards(l.Cards);
  GetScatterGoldCore(engine.Play(), random, engine.Set(axisConfig), img, isFree);
  if (!img.wonFreeSpins) return;
  l.FreeSpins += img.freeSpins;
  l.WonFreeSpins = true;
  l.FreeGold = img.freeGold;
  l.FreeSpinsSeq.emplace(img.seq.begin(), img.seq.end());
  l.GainedFreeSpins = img.gainedFreeSpins;
}

StickyGrid ToStickyGrid(const NullableList<StickyWildInfo>& list) {
  StickyGrid grid;
  if (!list) return grid;
  for (const StickyWildInfo& w : *list) {
    if (w.X < 0 || w.X >= kReels || w.Y < 0 || w.Y >= kRows) continue;  // cannot be placed
    grid.Set(static_cast<int>(w.X), static_cast<int>(w.Y), w.CardValue);
  }
  return grid;
}

// Lists reel by reel and row by row within a reel, so equal grids give equal lists.
std::vector<StickyWildInfo> FromStickyGrid(const StickyGrid& grid) {
  std::vector<StickyWildInfo> list;
  for (int x = 0; x < kReels; ++x) {
    for (int y = 0; y < kRows; ++y) {
      if (grid.Has(x, y))
        list.push_back({grid.value[static_cast<size_t>(x)][static_cast<size_t>(y)], x, y});
    }
  }
  return list;
}

// Columns may differ in length, so each entry is checked against its own column; entries that do
// not fit are skipped.
void applyStickyWild(Cards& cards, const std::vector<StickyWildInfo>& stickyWilds) {
  for (const StickyWildInfo& w : stickyWilds) {
    if (w.X < 0 || static_cast<size_t>(w.X) >= cards.size()) continue;
    auto& column = cards[static_cast<size_t>(w.X)];
    if (w.Y < 0 || static_cast<size_t>(w.Y) >= column.size()) continue;
    column[static_cast<size_t>(w.Y)] = w.CardValue;
  }
}

std::vector<StickyWildInfo> recordStickyWild(const Cards& cards) {
  std::vector<StickyWildInfo> list;
  for (size_t x = 0; x < cards.size(); ++x) {
    for (size_t y = 0; y < cards[x].size(); ++y) {
      if (isWild(cards[x][y]))
        list.push_back({cards[x][y], static_cast<int64_t>(x), static_cast<int64_t>(y)});
    }
  }
  return list;
}

SpinImageResult GetSpinImage(const Engine& engine, IRandom& random, const ReelConfig& axisConfig,
                             const ReelInfo& reels, bool isFree,
                             const std::vector<StickyWildInfo>& stickyWilds) {
  SpinImageResult result;
  StickyGrid sticky = ToStickyGrid(stickyWilds);
  SpinResult img;
  result.isTriggerFree =
      GetSpinImageCore(engine.Play(), random, engine.randPro(), engine.Set(axisConfig),
                       engine.Mode(reels), isFree, sticky, img);
  result.images.emplace_back(ToImagesItem(engine.Play(), img));
  // Outside free spins the caller's list is returned as it came, whatever the core did to the
  // grid.
  result.stickyWilds = isFree ? FromStickyGrid(sticky) : stickyWilds;
  return result;
}

Cards getNoWinCards(const Engine& engine, IRandom& random) {
  Board board{};
  getNoWinCardsCore(engine.Play(), random, engine.randPro(), board);
  return ToCards(board);
}

// The image holds only cards; its win lists stay empty and its amounts zero.
std::vector<std::optional<ImagesItem>> getNoWinSpinImage(const Engine& engine, IRandom& random) {
  Board board{};
  getNoWinCardsCore(engine.Play(), random, engine.randPro(), board);
  ImagesItem l = NewImage();
  l.Cards = ToNullableCards(board);
  std::vector<std::optional<ImagesItem>> images;
  images.emplace_back(std::move(l));
  return images;
}

// Brings reels 1, 3 and 5 of the first image to at least one scatter each, drawing a random row
// where a reel has none. Reels that already have one use up no draw.
void insertScatter(const Engine& engine, IRandom& random,
                   std::vector<std::optional<ImagesItem>>& spinImages, const ReelConfig& config) {
  if (spinImages.empty() || !spinImages.front()) return;
  ImagesItem& img = *spinImages.front();
  Board board = FromCards(img.Cards);
  for (size_t x : {size_t{0}, size_t{2}, size_t{4}}) {
    auto& column = board[x];
    if (isScatter(column[0]) || isScatter(column[1]) || isScatter(column[2])) continue;
    column[static_cast<size_t>(random.Intn(kRows, kStreamFreeSpinCount))] = kScatterCard;
  }
  // The board must be stored before the next call, because GetScatterGold reads the cards from the
  // image.
  img.Cards = ToNullableCards(board);
  GetScatterGold(engine, random, config, img, false);
}

// Gives [x, y] pairs for all cards but scatters, reel by reel.
std::vector<std::array<int64_t, 2>> getReplaceableCards(const Cards& cardNames) {
  std::vector<std::array<int64_t, 2>> positions;
  for (size_t x = 0; x < cardNames.size(); ++x) {
    for (size_t y = 0; y < cardNames[x].size(); ++y) {
      if (!isScatter(cardNames[x][y]))
        positions.push_back({static_cast<int64_t>(x), static_cast<int64_t>(y)});
    }
  }
  return positions;
}

}  // namespace korvu::engine
