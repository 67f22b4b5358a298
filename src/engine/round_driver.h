#pragma once

#include <memory>
#include <string_view>

#include "engine/engine.h"
#include "korvu_pb/spin_logic.pb.h"
#include "player/session.h"

namespace korvu::engine {

// What the round driver needs of a player's session: the round state between requests.
struct RoundInput {
  std::string_view data;  // the stored round document (JSON of CustomData); may be empty
  int64_t fgCount = 0;    // free spins left; above 0 means a free spin
  int64_t status = 0;
  // The document as the last spin left it, used only when it stands for `data`.
  std::shared_ptr<player::Memo> memo;
};

// What one spin did to the round. The caller stores ret.data, ret.fgcount and ret.status
// (and Select -1 when freeGameEnded) before the player's next spin.
struct RoundStep {
  spin::SpinLogicRet ret;
  bool freeGameEnded = false;  // the session's Select becomes -1
  int64_t winNanos = 0;        // ret.win exactly, in billionths: what is paid
  // The new document, decoded, for the next spin (keep it beside ret.data).
  std::shared_ptr<player::Memo> memo;
};

// The round state of a session; its memo moves into the input (the spin makes a new one).
RoundInput RoundOf(player::Session& s);

// Plays one spin request of a player and carries the round to the next request.
//
// Reads the round document `round.data` (an undecodable one logs
// "unmarshal customData error" and the spin goes on with what was read), `round.fgCount`
// (above 0: a free spin) and `round.status`. `in.stype` 2 plays the purchase board; anything
// else a base or free spin on reel set 0. Draws come from the operator's named streams when
// `in.randomType` is 2 or 3, otherwise from the process-wide generator.
//
// Returns the spin list (JSON {"si":[...]}, amounts in money at `in.bet`), the new round
// document, the free spins left, the status (1 when a free game is awarded, or ends after an
// award), the credited line win and win / bet. Writes no session. The sticky wilds are
// emptied when a free game ends. Does not check the bet.
RoundStep SpinLogicRealAxis(const Engine& engine, RoundInput round, const spin::SpinLogicReq& in);

// The same with the draws taken from `random` (tests and tools fix the sequence this way).
RoundStep SpinLogicRealAxis(const Engine& engine, RoundInput round, const spin::SpinLogicReq& in,
                            IRandom& random);

// The same into `out`, whose texts keep their room: a caller that reuses one RoundStep per
// thread plays its spins without allocating once the texts have grown to their usual size.
void SpinLogicRealAxis(const Engine& engine, RoundInput round, const spin::SpinLogicReq& in,
                       RoundStep& out);
void SpinLogicRealAxis(const Engine& engine, RoundInput round, const spin::SpinLogicReq& in,
                       IRandom& random, RoundStep& out);

}  // namespace korvu::engine
