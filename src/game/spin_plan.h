#pragma once

#include <cstdint>

#include "player/session.h"

namespace korvu::game {

// What a spin request will be, decided from the loaded session and the requested bet alone.
struct SpinPlan {
  enum Kind {
    kRefuseBet,    // the stake is not a playable amount: "server.bet"
    kRefuseFunds,  // neither pool alone covers the cost: "server.bz"
    kPaid,         // an ordinary paid spin
    kFree,         // a free spin of the running free game, at its bet
    kBuy,          // the spin that pays for and plays a pending purchase
  };
  Kind kind = kRefuseBet;
  double bet = 0;   // the bet the spin is played and settled at, as stored
  double cost = 0;  // what it charges, as stored
  int64_t spin_type = 0;         // the session's spin type to store with the spin
  int64_t driver_spin_type = 0;  // the stype the round driver plays
  // Mismatches worth a warning, each logged before the spin is played.
  bool warn_buy_bet = false;   // a purchase is pending at another bet
  bool warn_free_bet = false;  // a free spin was asked at another bet than the free game's

  bool Refused() const { return kind == kRefuseBet || kind == kRefuseFunds; }
};

// Decides the kind of spin, its bet and its cost. Pure: the same session and bet always
// give the same plan.
//
// Every amount charged is the amount stored, so the stake is the requested bet rounded to
// nine decimals. A bought feature is paid (100 times the bet it was bought at) and played
// only by a spin at that bet while no free game runs; until then it stays pending. A free
// spin costs nothing and is played at the free game's bet.
SpinPlan PlanSpin(const player::Session& s, double requested_bet);

// Settles a played spin on the session value: the round state the driver returned, the
// pending purchase, the cost and the `win` (as stored) on one credit pool, the counters and
// the bet.
struct SpinOutcome {
  std::string data;
  int64_t fg_count = 0;
  int64_t status = 0;
  bool free_game_ended = false;
  double win = 0;
};
// The round document changes place with the session's: `outcome.data` is left holding the
// previous document, so that a caller reusing its texts keeps their room.
void SettleSpin(player::Session& s, const SpinPlan& plan, SpinOutcome&& outcome);

// Drops bought features that neither pool alone can pay for any more (game info).
void DropUnaffordablePurchases(player::Session& s);

// A purchase of `count` features at `requested_bet`: applied to the session when it can be
// played, no free game runs, purchases at another bet are not pending and one pool alone
// covers the price; otherwise the session is left as it was. Returns whether it was applied.
bool ApplyPurchase(player::Session& s, double requested_bet, int64_t count);

}  // namespace korvu::game
