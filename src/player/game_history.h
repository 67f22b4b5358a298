#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::player {

// The player's last games, kept with the session as one compact binary text (Session::history)
// so that recording a step touches only the newest game and never re-encodes the others.
//
// Layout, oldest game first, integers little-endian, amounts as 8-byte integers in billionths
// (before session record version 4: the 8 bytes of their IEEE double; see HistoryAmountsToNanos):
//   game: game id (16 bytes), started ms (8), kind (1), complete (1), cut (1), bet, cost, win,
//         credit before, credit after (8 each), step count (1), then its steps, oldest first;
//   step: round id (16 bytes), time ms (8), spin type (1), free spins left (4), win (8),
//         cards length (2) and the cards' bytes.
inline constexpr size_t kHistoryGames = 10;         // games kept per player
inline constexpr size_t kHistorySteps = 50;         // steps kept per game: the latest ones
inline constexpr size_t kHistoryCardsBytes = 1024;  // longer cards text is cut to this

using RoundId = std::array<uint8_t, 16>;

// One settled step as it is recorded.
struct HistoryStep {
  RoundId round_id{};
  int64_t time_ms = 0;
  int32_t spin_type =
      0;  // as the round driver played it: 0 paid, 1 free, 2 bought trigger, 3 bought free
  int32_t free_left = 0;  // free spins left after the step
  int64_t win_nano = 0;
  std::string_view cards;
};

// What a step that starts a game (a paid spin or a bought trigger) knows of the game.
struct HistoryGameStart {
  int32_t kind = 0;  // 0 paid, 1 bought
  int64_t bet_nano = 0;
  int64_t cost_nano = 0;  // money charged for the game
  int64_t credit_before_nano = 0;
};

// A game as read back; views into the history text, valid while it is unchanged.
struct HistoryGameView {
  RoundId game_id{};
  int64_t started_ms = 0;
  int32_t kind = 0;
  bool complete = false;
  bool cut = false;
  int64_t bet_nano = 0, cost_nano = 0, win_nano = 0, credit_before_nano = 0, credit_after_nano = 0;
  std::vector<HistoryStep> steps;  // oldest first
};

// Records `step` in `history`, with the credit after it. A step with `start` opens a new game
// (the oldest games beyond kHistoryGames are dropped); any other continues the newest game when
// it is still running, else opens a game of its own marked cut (its start was never recorded).
// A game over kHistorySteps keeps its latest steps and is marked cut. The game is complete when
// no free spin is left. Returns the id of the step's game. `history` must be valid (HistoryValid).
RoundId RecordStep(std::string& history, const HistoryStep& step, const HistoryGameStart* start,
                   int64_t credit_after_nano);

// Rewrites, in place, a history written before amounts were integers: each amount's double
// (always held to nine decimals) becomes the billionths it stands for. False when the text is
// not whole or an amount is not a finite number within range.
bool HistoryAmountsToNanos(std::string& history);

// Whether `history` is a whole, well-formed history text (at most kHistoryGames games).
bool HistoryValid(std::string_view history);

// The newest `count` games, newest first; empty when `history` is not valid.
std::vector<HistoryGameView> ReadHistory(std::string_view history, size_t count);

// 32 lowercase hex digits.
std::string RoundIdHex(const RoundId& id);

}  // namespace korvu::player
