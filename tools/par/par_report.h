#pragma once

// The PAR sheet as text for a reader, as one JSON object, and as the Markdown of the game
// files' sheet (config/korvu/README.md).

#include <string>

#include "engine/game_files.h"
#include "engine/par_sheet.h"

namespace korvu::par {

// A summary for the terminal.
std::string Text(const engine::ParSheet& sheet, const std::string& dir);

// One JSON object. Probabilities and RTPs are fractions (0.98, not 98); wins are in bets.
// Top-level members: paid_rtp, base_rtp, free_rtp, buy_rtp, hit_frequency,
// base_hit_frequency, free_game_probability, mean_free_spins, mean_free_game_win,
// error_bound, variance_error_bound, and the objects base_spin, free_game and buy.
std::string Json(const engine::ParSheet& sheet, const std::string& dir);

// The game files described from the files themselves (pay table, paylines, reels, award
// table) followed by the exact figures, as Markdown sections under the title "## Reel set
// `rtp_N.json`" of the reel set played (config/korvu/README.md holds one per variant).
std::string Markdown(const engine::ParSheet& sheet, const engine::GameTables& tables);

}  // namespace korvu::par
