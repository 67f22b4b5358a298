/*
 * Edits and parses the packed history text in place through byte offsets. No index is stored, so
 * finding a game means hopping from the first one over each step's cards length. RecordStep picks
 * or appends the newest game, appends the step at the end of the text, then patches that game's
 * header. This relies on the newest game being last. The readers take the same hops and give up
 * when one of them fails.
 */
#include "player/game_history.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "util/money.h"

namespace korvu::player {
namespace {

// Offsets in a game's header.
constexpr size_t kGameId = 0, kStarted = 16, kKind = 24, kComplete = 25, kCut = 26, kBet = 27,
                 kCost = 35, kWin = 43, kCreditBefore = 51, kCreditAfter = 59, kStepCount = 67,
                 kGameHeader = 68;
// Offsets in a step.
constexpr size_t kRoundId = 0, kTime = 16, kSpinType = 24, kFreeLeft = 25, kStepWin = 29,
                 kCardsLength = 37, kStepHeader = 39;

// Does no bounds check: callers measure the game or step first. The cast to uint8_t keeps a byte
// of 0x80 or more from sign-extending over the higher bytes.
uint64_t Get(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<uint8_t>(in[at + i])} << (8 * i);
  return v;
}

void Put(char* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

int64_t GetAmount(std::string_view in, size_t at) { return static_cast<int64_t>(Get(in, at, 8)); }
void PutAmount(std::string& out, size_t at, int64_t v) { Put(out.data() + at, static_cast<uint64_t>(v), 8); }

// The amount at `at`, written as a double, rewritten as billionths.
bool DoubleToNanos(std::string& out, size_t at) {
  // When the conversion gives no value, the eight bytes stay as they were.
  const std::optional<int64_t> n = util::NanosOf(std::bit_cast<double>(Get(out, at, 8)));
  if (n) PutAmount(out, at, *n);
  return n.has_value();
}

RoundId GetId(std::string_view in, size_t at) {
  RoundId id;
  std::memcpy(id.data(), in.data() + at, id.size());
  return id;
}

// The end of the step at `at`, or 0 when it does not fit in `in`.
size_t StepEnd(std::string_view in, size_t at) {
  // Callers keep `at` within the text, so the subtraction cannot wrap. A step at 100 with 5 bytes
  // of cards ends at 100 + 39 + 5 = 144. A real end is never 0, which leaves 0 free to mean
  // failure.
  if (in.size() - at < kStepHeader) return 0;
  const size_t end = at + kStepHeader + Get(in, at + kCardsLength, 2);
  return end <= in.size() ? end : 0;
}

// The end of the game at `at`, or 0 when it is not whole.
size_t GameEnd(std::string_view in, size_t at) {
  if (in.size() - at < kGameHeader) return 0;
  const size_t steps = static_cast<uint8_t>(in[at + kStepCount]);
  // The count byte could say up to 255, but RecordStep never stores more than kHistorySteps, so a
  // larger count marks the text as malformed.
  if (steps > kHistorySteps) return 0;
  size_t end = at + kGameHeader;
  for (size_t i = 0; i < steps; ++i) {
    end = StepEnd(in, end);
    if (end == 0) return 0;
  }
  return end;
}

// The starts of every game, oldest first; false when the text is not whole.
bool GameStarts(std::string_view in, std::vector<size_t>& starts) {
  for (size_t at = 0; at < in.size();) {
    // The start is stored before its game is checked, so after a false return the last entry
    // points at the broken game.
    starts.push_back(at);
    at = GameEnd(in, at);
    if (at == 0) return false;
  }
  return true;
}

// The start of the newest game, found by hopping over the others; npos when there is none.
size_t NewestGame(std::string_view in) {
  size_t newest = std::string_view::npos;
  for (size_t at = 0; at < in.size();) {
    newest = at;
    at = GameEnd(in, at);
    if (at == 0) return std::string_view::npos;
  }
  return newest;
}

void AppendGame(std::string& h, const RoundId& id, int64_t started, const HistoryGameStart& g,
                bool cut) {
  const size_t at = h.size();
  h.resize(at + kGameHeader);
  std::memcpy(h.data() + at + kGameId, id.data(), id.size());
  Put(h.data() + at + kStarted, static_cast<uint64_t>(started), 8);
  h[at + kKind] = static_cast<char>(g.kind);
  h[at + kComplete] = 0;
  h[at + kCut] = cut ? 1 : 0;
  PutAmount(h, at + kBet, g.bet_nano);
  PutAmount(h, at + kCost, g.cost_nano);
  PutAmount(h, at + kWin, 0);
  PutAmount(h, at + kCreditBefore, g.credit_before_nano);
  // Credit after starts equal to credit before; RecordStep overwrites it once the step is
  // appended.
  PutAmount(h, at + kCreditAfter, g.credit_before_nano);
  h[at + kStepCount] = 0;
}

void AppendStep(std::string& h, const HistoryStep& s) {
  // The cap also keeps the length within its two-byte field. It counts bytes, not characters.
  const size_t cards = std::min(s.cards.size(), kHistoryCardsBytes);
  const size_t at = h.size();
  h.resize(at + kStepHeader + cards);
  char* out = h.data() + at;
  std::memcpy(out + kRoundId, s.round_id.data(), s.round_id.size());
  Put(out + kTime, static_cast<uint64_t>(s.time_ms), 8);
  out[kSpinType] = static_cast<char>(s.spin_type);
  Put(out + kFreeLeft, static_cast<uint32_t>(s.free_left), 4);
  Put(out + kStepWin, static_cast<uint64_t>(s.win_nano), 8);
  Put(out + kCardsLength, cards, 2);
  std::memcpy(out + kStepHeader, s.cards.data(), cards);
}

// Drops the oldest games beyond the kept number (counted by hopping, nothing allocated).
void DropOldGames(std::string& h) {
  size_t games = 0;
  for (size_t at = 0; at < h.size(); ++games) {
    at = GameEnd(h, at);
    if (at == 0) return;
  }
  size_t cut = 0;
  // With 11 games this hops once, so `cut` is the start of the second game and the erase removes
  // just the first. With 10 or fewer, `cut` stays 0 and nothing is erased.
  for (; games > kHistoryGames; --games) cut = GameEnd(h, cut);
  h.erase(0, cut);
}

}  // namespace

RoundId RecordStep(std::string& history, const HistoryStep& step, const HistoryGameStart* start,
                   int64_t credit_after_nano) {
  size_t game = NewestGame(history);
  // A given `start` opens a new game even if the newest is still running; that older game then
  // stays incomplete.
  const bool continues =
      start == nullptr && game != std::string_view::npos && history[game + kComplete] == 0;
  if (!continues) {
    // A free spin whose game is not on record (a session older than its history) gets a game
    // of its own, marked cut; its kind is told by the spin's type.
    HistoryGameStart g;
    if (start != nullptr) {
      g = *start;
    } else {
      g.kind = step.spin_type == 3 ? 1 : 0;
      // Works the opening credit back from the step: 500 after a win of 200 gives 300 before. Bet
      // and cost stay 0, as they are unknown here.
      g.credit_before_nano = credit_after_nano - step.win_nano;
    }
    game = history.size();
    AppendGame(history, step.round_id, step.time_ms, g, start == nullptr);
  }
  uint8_t steps = static_cast<uint8_t>(history[game + kStepCount]);
  if (steps == kHistorySteps) {
    // Only the latest steps are kept: the oldest one goes, and the game says it was cut.
    const size_t first = game + kGameHeader;
    // Only bytes after the header move, so `game` still points at the right place. A full game
    // goes from 50 steps to 49 here and back to 50 below.
    history.erase(first, StepEnd(history, first) - first);
    history[game + kCut] = 1;
    --steps;
  }
  AppendStep(history, step);
  history[game + kStepCount] = static_cast<char>(steps + 1);
  // The game's win is a running total over all its steps, including those already erased, so it
  // can exceed the sum of the steps kept.
  PutAmount(history, game + kWin, util::SaturatingAdd(GetAmount(history, game + kWin), step.win_nano));
  PutAmount(history, game + kCreditAfter, credit_after_nano);
  history[game + kComplete] = step.free_left <= 0 ? 1 : 0;
  // The id is copied out before old games are dropped, because that erase shifts the text and
  // makes `game` stale.
  const RoundId id = GetId(history, game + kGameId);
  if (!continues) DropOldGames(history);
  return id;
}

bool HistoryAmountsToNanos(std::string& history) {
  std::vector<size_t> starts;
  // The whole structure is checked before any amount is touched. A bad amount found later still
  // returns false with the earlier ones already rewritten. Both forms take eight bytes, so the
  // collected starts stay valid. Run this once per text: a second pass would read billionths as
  // doubles.
  if (!GameStarts(history, starts)) return false;
  for (const size_t at : starts) {
    for (const size_t field : {kBet, kCost, kWin, kCreditBefore, kCreditAfter}) {
      if (!DoubleToNanos(history, at + field)) return false;
    }
    const size_t steps = static_cast<uint8_t>(history[at + kStepCount]);
    for (size_t i = 0, s = at + kGameHeader; i < steps; ++i, s = StepEnd(history, s)) {
      if (!DoubleToNanos(history, s + kStepWin)) return false;
    }
  }
  return true;
}

bool HistoryValid(std::string_view history) {
  size_t games = 0;
  for (size_t at = 0; at < history.size(); ++games) {
    at = GameEnd(history, at);
    if (at == 0) return false;
  }
  return games <= kHistoryGames;
}

std::vector<HistoryGameView> ReadHistory(std::string_view h, size_t count) {
  std::vector<HistoryGameView> out;
  std::vector<size_t> starts;
  if (!GameStarts(h, starts) || starts.size() > kHistoryGames) return out;
  // Walks the starts backwards, since games are stored oldest first but returned newest first.
  for (auto it = starts.rbegin(); it != starts.rend() && out.size() < count; ++it) {
    const size_t at = *it;
    HistoryGameView& g = out.emplace_back();
    g.game_id = GetId(h, at + kGameId);
    g.started_ms = static_cast<int64_t>(Get(h, at + kStarted, 8));
    g.kind = static_cast<uint8_t>(h[at + kKind]);
    g.complete = h[at + kComplete] != 0;
    g.cut = h[at + kCut] != 0;
    g.bet_nano = GetAmount(h, at + kBet);
    g.cost_nano = GetAmount(h, at + kCost);
    g.win_nano = GetAmount(h, at + kWin);
    g.credit_before_nano = GetAmount(h, at + kCreditBefore);
    g.credit_after_nano = GetAmount(h, at + kCreditAfter);
    const size_t steps = static_cast<uint8_t>(h[at + kStepCount]);
    for (size_t i = 0, s = at + kGameHeader; i < steps; ++i, s = StepEnd(h, s)) {
      HistoryStep& step = g.steps.emplace_back();
      step.round_id = GetId(h, s + kRoundId);
      step.time_ms = static_cast<int64_t>(Get(h, s + kTime, 8));
      step.spin_type = static_cast<uint8_t>(h[s + kSpinType]);
      step.free_left = static_cast<int32_t>(static_cast<uint32_t>(Get(h, s + kFreeLeft, 4)));
      step.win_nano = GetAmount(h, s + kStepWin);
      // A view into the caller's text, not a copy.
      step.cards = h.substr(s + kStepHeader, Get(h, s + kCardsLength, 2));
    }
  }
  return out;
}

std::string RoundIdHex(const RoundId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(id.size() * 2, '0');
  for (size_t i = 0; i < id.size(); ++i) {
    // The high half of each byte comes first, so 0xa7 becomes "a7".
    out[2 * i] = kDigits[id[i] >> 4];
    out[2 * i + 1] = kDigits[id[i] & 0xf];
  }
  return out;
}

}  // namespace korvu::player
