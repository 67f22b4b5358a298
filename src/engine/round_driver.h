#pragma once

#include "engine/engine.h"
#include "korvu_pb/spin_logic.pb.h"
#include "player/slot.h"

namespace korvu::engine {

// Plays one spin request of a player and carries the round to the next request.
//
// Reads the round document from slotLogic.Data (an undecodable one logs
// "unmarshal customData error" and the spin goes on with what was read), FgCount (above 0:
// a free spin) and Status. `in.stype` 2 plays the purchase board; anything else a base or
// free spin on reel set 0. Draws come from the operator's named streams when
// `in.randomType` is 2 or 3, otherwise from the process-wide generator.
//
// Returns the spin list (JSON {"si":[...]}, amounts in money at `in.bet`), the new round
// document, the free spins left, the status, the credited line win and win / bet. Writes
// only Status (1 when a free game ends after an award) and Select (-1 when a free game
// ends) on the session; the caller stores data, fgCount and status before the player's
// next spin. The sticky wilds are emptied when a free game ends. Takes no lock: the caller
// serialises one player's requests. Does not check the bet.
spin::SpinLogicRet SpinLogicRealAxis(const Engine& engine, player::Slot& slotLogic,
                                     const spin::SpinLogicReq& in);

// The same with the draws taken from `random` (tests and tools fix the sequence this way).
spin::SpinLogicRet SpinLogicRealAxis(const Engine& engine, player::Slot& slotLogic,
                                     const spin::SpinLogicReq& in, IRandom& random);

}  // namespace korvu::engine
