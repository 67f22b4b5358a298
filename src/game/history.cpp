// The player's recall of the last games.
#include <string>

#include "game/api.h"
#include "player/game_history.h"

namespace korvu::game {

using Route = util::Metrics::Route;
using Outcome = util::Metrics::Outcome;

namespace {

void FillGame(const player::HistoryGameView& g, slot::GameRecord& out) {
  out.set_game_id(player::RoundIdHex(g.game_id));
  out.set_started_ms(g.started_ms);
  out.set_kind(g.kind);
  out.set_bet(g.bet);
  out.set_cost(g.cost);
  out.set_win(g.win);
  out.set_credit_before(g.credit_before);
  out.set_credit_after(g.credit_after);
  out.set_complete(g.complete);
  out.set_cut(g.cut);
  for (const player::HistoryStep& s : g.steps) {
    slot::StepRecord& step = *out.add_steps();
    step.set_round_id(player::RoundIdHex(s.round_id));
    step.set_time_ms(s.time_ms);
    step.set_spin_type(s.spin_type);
    step.set_cards(std::string(s.cards));
    step.set_win(s.win);
    step.set_free_left(s.free_left);
  }
}

}  // namespace

slot::HistoryRet Api::History(const util::Headers& headers, const slot::HistoryReq& req) {
  slot::HistoryRet ret;
  // The session is looked up once only: this request changes nothing.
  Caller c =
      Identify(headers, Route::kHistory, "history", "History uid error \n", GameTypeCheck::kPlain);
  if (c.outcome == Caller::kUnavailable) {
    ret.set_err("server.busy");
    return ret;
  }
  if (c.outcome != Caller::kOk) {
    ret.set_err("server.dlgq");
    return ret;
  }
  const size_t count = req.count() <= 0 || static_cast<size_t>(req.count()) > player::kHistoryGames
                           ? player::kHistoryGames
                           : static_cast<size_t>(req.count());
  for (const player::HistoryGameView& g : player::ReadHistory(c.session().history, count)) {
    FillGame(g, *ret.add_games());
  }
  metrics_.Request(Route::kHistory, Outcome::kAnswered);
  return ret;
}

}  // namespace korvu::game
