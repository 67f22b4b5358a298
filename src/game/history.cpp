// The player's recall of the last games.
#include <string>

#include "game/api.h"
#include "game/api_tasks.h"
#include "player/game_history.h"

#include "util/money.h"

namespace korvu::game {

using Route = util::Metrics::Route;
using Outcome = util::Metrics::Outcome;

namespace {

// `market`: the session's; a session keeps the market it signed in under for its whole life
// and its last games begin with it, so every step of them was played under that market.
void FillGame(const player::HistoryGameView& g, std::string_view market, slot::GameRecord& out) {
  out.set_game_id(player::RoundIdHex(g.game_id));
  out.set_started_ms(g.started_ms);
  out.set_kind(g.kind);
  out.set_bet(util::CreditsOf(g.bet_nano));
  out.set_cost(util::CreditsOf(g.cost_nano));
  out.set_win(util::CreditsOf(g.win_nano));
  out.set_credit_before(util::CreditsOf(g.credit_before_nano));
  out.set_credit_after(util::CreditsOf(g.credit_after_nano));
  out.set_complete(g.complete);
  out.set_cut(g.cut);
  for (const player::HistoryStep& s : g.steps) {
    slot::StepRecord& step = *out.add_steps();
    step.set_round_id(player::RoundIdHex(s.round_id));
    step.set_time_ms(s.time_ms);
    step.set_spin_type(s.spin_type);
    step.set_cards(std::string(s.cards));
    step.set_win(util::CreditsOf(s.win_nano));
    step.set_free_left(s.free_left);
    if (!market.empty()) step.set_market(std::string(market));
  }
}

}  // namespace

// The recall: the session is looked up once only; this request changes nothing.
struct Api::HistoryTask final : RouteTask<slot::HistoryReq, slot::HistoryRet> {
  using RouteTask::RouteTask;

  void Identified() override {
    slot::HistoryRet ret;
    if (c.outcome == Caller::kUnavailable) {
      ret.set_err("server.busy");
      return Finish(ret);
    }
    if (c.outcome != Caller::kOk) {
      ret.set_err("server.dlgq");
      return Finish(ret);
    }
    const size_t count = req->count() <= 0 || static_cast<size_t>(req->count()) > player::kHistoryGames
                             ? player::kHistoryGames
                             : static_cast<size_t>(req->count());
    for (const player::HistoryGameView& g : player::ReadHistory(c.session().history, count)) {
      FillGame(g, c.session().market.name, *ret.add_games());
    }
    api.metrics_.Request(Route::kHistory, Outcome::kAnswered);
    Finish(ret);
  }
};

void Api::HistoryAsync(const util::Headers& headers, const slot::HistoryReq& req, Done<slot::HistoryRet> done) {
  auto run = [&](HistoryTask& t) { Start(t, headers, "History uid error \n", GameTypeCheck::kPlain, false); };
  Launch<HistoryTask>(run, Route::kHistory, "history", req, done);
}

}  // namespace korvu::game
