#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "game/spin_plan.h"
#include "game/step_sink.h"
#include "player/game_history.h"
#include "player/session.h"

namespace korvu::game {

// A fresh round id: 128 bits from the operating system's cryptographic source, so that ids
// never repeat across instances and restarts without anything shared. The bytes are drawn
// in batches per thread.
player::RoundId NewRoundId();

// The milliseconds of the player's next order id, `now_ms` or one past the last when the
// clock has not moved on (or went back): strictly increasing per player. Kept in the session.
int64_t NextOrderMs(player::Session& s, int64_t now_ms);

// The board as the result document writes it ("cards" of the spin list's last image):
// a view into `spin_list`; empty when it has none.
std::string_view CardsOf(std::string_view spin_list);

// What a settled spin is, beyond the session it settled on.
struct SpinFacts {
  const SpinPlan* plan = nullptr;
  std::string_view uid, game_type;
  std::string_view spin_list;  // the reply's spin list
  int64_t win_nano = 0;
  int64_t credit_before_nano = 0;  // before the spin's cost
  int64_t free_left = 0;       // free spins left after the spin
  int64_t time_ms = 0;
};

// A settled spin on record: the step that the session's history now holds, with its ids.
// `step`'s views point into this object, the facts and the session; keep all three while it
// is used, and do not copy or move it.
struct RoundRecord {
  RoundRecord() = default;
  RoundRecord(const RoundRecord&) = delete;
  RoundRecord& operator=(const RoundRecord&) = delete;
  std::array<char, 32> round_id{}, game_id{};
  SettledStep step;
};

// Records the settled spin on `s` (a round id, and the step in the last games: a paid spin or
// a bought trigger opens a game) and describes it in `out`.
void RecordRound(player::Session& s, const SpinFacts& facts, RoundRecord& out);

}  // namespace korvu::game
