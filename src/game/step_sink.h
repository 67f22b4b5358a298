#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "player/session_store.h"

namespace korvu::game {

// One settled step of a game, as the round record keeps it: what the audit trail writes
// and what the player's recall shows. Views stay valid only during the call they are given to.
struct SettledStep {
  std::string_view round_id;  // this spin's id: never repeats across instances and restarts
  std::string_view game_id;   // the round id of the game's first spin
  int64_t time_ms = 0;        // Unix milliseconds
  std::string_view uid;
  std::string_view game_type;
  int32_t spin_type = 0;      // 0 paid, 1 free, 2 bought trigger, 3 free spin of a bought game
  // Amounts in billionths of a credit.
  int64_t bet_nano = 0;
  int64_t cost_nano = 0;      // money charged by this step (0 for a free spin)
  int64_t win_nano = 0;
  int64_t credit_before_nano = 0;
  int64_t credit_after_nano = 0;
  std::string_view cards;     // the board as the result document writes it
  int64_t free_left = 0;      // free spins left after this step
  std::string_view market;    // the market it was played under; empty for none
};

// Where settled steps go on record. A handler asks Ready() before it plays a new round, seals
// each step into the session's chain before the save, and appends the sealed line only once the
// save has landed, before it answers.
class StepSink {
 public:
  virtual ~StepSink() = default;
  // False while the record cannot keep up: new rounds are then refused ("server.busy").
  virtual bool Ready() const = 0;
  // Writes the step's record line (no newline) into `line`. `head` holds the hash of the
  // player's previous record line (empty for the player's first) and is replaced by this
  // line's; the caller stores it with the session, in the same save as the step.
  virtual void Seal(const SettledStep& step, std::string& head, std::string& line) = 0;
  // Takes a sealed line whose step is stored (copied before the call returns, so the caller
  // may reuse its buffer). Never drops it and never waits on a destination.
  virtual void Append(std::string_view line) = 0;
  // Append for a line whose store also keeps a copy of it (see SessionStore::KeptCopy): the
  // sink has the store drop the copy once the line is written.
  virtual void AppendKept(std::string_view line, player::SessionStore::KeptCopy copy) {
    (void)copy;
    Append(line);
  }
};

}  // namespace korvu::game
