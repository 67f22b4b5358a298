#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/play_tables.h"

namespace korvu::audit {

// One journal record as read back. Strings are unescaped.
struct Record {
  std::string round_id, game_id, instance, uid, gt, cards, files_sha256, prev_sha256;
  std::string market;  // the market the step was played under; "" (absent) for none
  int64_t time_ms = 0;
  int64_t spin_type = 0;
  int64_t free_left = 0;
  // Amounts in billionths (util::ParseNanos: exact decimals, and the doubles of records
  // written before amounts were exact, to their nearest billionth).
  int64_t bet_nano = 0, cost_nano = 0, win_nano = 0, credit_before_nano = 0, credit_after_nano = 0;
};

// Reads one record line (without its line feed): a flat JSON object holding exactly the
// sixteen members that WriteRecord writes, each once, in any order, with their kinds (a
// string, a whole number, an amount). Returns false and says why in `error` otherwise.
// Bounded by the line: never reads past it, never recurses.
bool ParseRecord(std::string_view line, Record& out, std::string& error);

// Reads a board as the result documents write it: 5 reels of 3 symbols, "[[a,b,c],...]",
// blanks allowed between the tokens. Returns false and says why otherwise.
bool ParseBoard(std::string_view text, engine::Board& board, std::string& error);

}  // namespace korvu::audit
