#pragma once

// Journals for the tests: players of the shipped game play real steps through the engine's
// round rules (paid spins, free games, bought features) and each step is sealed by the
// real journal's record writer.

#include <string>
#include <vector>

#include "audit/journal.h"
#include "audit/record.h"
#include "audit/record_parse.h"
#include "engine/simulation.h"
#include "engine/spin_core.h"
#include "support/shipped_engine.h"
#include "util/float.h"

namespace korvu::audit::testing {

inline std::string CardsText(const engine::Board& b) {
  std::string s = "[";
  for (size_t x = 0; x < b.size(); ++x) {
    s += x == 0 ? "[" : ",[";
    for (size_t y = 0; y < b[x].size(); ++y) s += (y == 0 ? "" : ",") + std::to_string(b[x][y]);
    s += ']';
  }
  return s + "]";
}

// One played step as the game would hand it to the journal.
struct PlayedStep {
  std::string uid, round_id, game_id, cards;
  int32_t spin_type = 0;
  int64_t bet = 0, cost = 0, win = 0, before = 0, after = 0;  // billionths
  int64_t free_left = 0;

  game::SettledStep View() const {
    game::SettledStep s;
    s.round_id = round_id;
    s.game_id = game_id;
    s.time_ms = 1700000000000;
    s.uid = uid;
    s.game_type = "KORVU";
    s.spin_type = spin_type;
    s.bet_nano = bet;
    s.cost_nano = cost;
    s.win_nano = win;
    s.credit_before_nano = before;
    s.credit_after_nano = after;
    s.cards = cards;
    s.free_left = free_left;
    return s;
  }
};

struct Player {
  std::string uid;
  std::string head;
  int64_t credit = 100000000000000;
  engine::RoundState state;
  std::string game_id;
  bool bought = false;
  int64_t bet = 1000000000;
  int n = 0;
};

// Plays one step of `p`: a free spin while the free game runs, otherwise a paid spin, or a
// purchase every `buy_every` paid steps.
inline PlayedStep PlayOne(Player& p, engine::FastRandom& rng, engine::Xoshiro256& pro, int buy_every) {
  static const int64_t kBets[] = {100000000, 1000000000, 2500000000, 300000000, 7700000000};
  const engine::PlayTables& t = korvu::testing::ShippedEngine().Play();
  PlayedStep s;
  s.uid = p.uid;
  s.round_id = p.uid + "-r" + std::to_string(p.n++);
  const bool free = p.state.fgCount > 0;
  const bool purchase = !free && buy_every > 0 && p.n % buy_every == 0;
  s.spin_type = free ? (p.bought ? 3 : 1) : purchase ? 2 : 0;
  if (!free) {
    p.game_id = s.round_id;
    p.bought = purchase;
  }
  s.game_id = p.game_id;
  if (!free) p.bet = kBets[static_cast<size_t>(p.n) % 5];
  s.bet = p.bet;  // a free game plays at the bet of the spin that won it
  s.cost = s.spin_type == 0 ? s.bet : s.spin_type == 2 ? s.bet * 100 : 0;
  engine::SpinResult img;
  const engine::StepOutcome out =
      engine::PlayStep(t, rng, pro, p.state, purchase, static_cast<double>(s.bet) / 1e9, img, s.bet);
  s.win = out.winNanos;
  s.cards = CardsText(img.cards);
  s.before = p.credit;
  s.after = p.credit - s.cost + s.win;
  p.credit = s.after;
  s.free_left = p.state.fgCount;
  return s;
}

// Lines of `players` players taking turns, `steps` steps each, sealed by `journal`.
inline std::vector<std::string> MakeLines(Journal& journal, int players, int steps, uint64_t seed,
                                          int buy_every = 37) {
  engine::FastRandom rng(seed);
  engine::Xoshiro256 pro(seed + 1);
  std::vector<Player> ps(static_cast<size_t>(players));
  for (int i = 0; i < players; ++i) ps[static_cast<size_t>(i)].uid = "player" + std::to_string(i);
  std::vector<std::string> lines;
  for (int k = 0; k < steps; ++k) {
    for (Player& p : ps) {
      const PlayedStep s = PlayOne(p, rng, pro, buy_every);
      std::string line;
      journal.Seal(s.View(), p.head, line);
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

inline JournalOptions TestOptions() {
  JournalOptions o;
  o.instance = "test-instance";
  o.files_sha256 = korvu::testing::ShippedEngine().Tables().filesSha256;
  return o;
}

}  // namespace korvu::audit::testing
