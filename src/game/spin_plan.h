#pragma once

#include <cstdint>

#include "player/session.h"

namespace korvu::game {

// What a spin request will be, decided from the loaded session and the requested bet alone.
struct SpinPlan {
  enum Kind {
    kRefuseBet,    // the stake is not a playable amount (or above the largest): "server.bet"
    kRefuseFunds,  // neither pool alone covers the cost: "server.bz"
    kPaid,         // an ordinary paid spin
    kFree,         // a free spin of the running free game, at its bet
    kBuy,          // the spin that pays for and plays a pending purchase
  };
  Kind kind = kRefuseBet;
  int64_t bet_nano = 0;   // the bet the spin is played and settled at, in billionths
  int64_t cost_nano = 0;  // what it charges, in billionths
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
// Every amount charged is the amount stored, so the stake is the requested bet taken to its
// nearest billionth (util::NanosOf); a stake that is no number, not above 0 or above
// util::kMaxBetNanos is refused. A bought feature is paid (100 times the bet it was bought at) and played
// only by a spin at that bet while no free game runs; until then it stays pending. A free
// spin costs nothing and is played at the free game's bet.
SpinPlan PlanSpin(const player::Session& s, double requested_bet);

// Settles a played spin on the session value: the round state the driver returned, the
// pending purchase, the cost and the win on one credit pool, the counters and the bet. The
// settlement must fit (SettleFits).
struct SpinOutcome {
  std::string data;
  int64_t fg_count = 0;
  int64_t status = 0;
  bool free_game_ended = false;
  int64_t win_nano = 0;
};

// Whether the settled spin leaves the credit within the exact range: the pool it settles on
// stays at most util::kMaxCreditNanos. A spin that would leave it is refused as a bad bet,
// nothing charged (a free spin too: the free game waits until the player's credit allows it).
bool SettleFits(const player::Session& s, const SpinPlan& plan, int64_t win_nano);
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
