#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "conf/market.h"
#include "game/spin_plan.h"
#include "korvu_pb/slot.pb.h"
#include "player/session.h"

namespace korvu::game {

// A round started sooner than the market's minimum round time after the previous one.
inline constexpr char kPaceError[] = "server.pace";
// A round asked for while a reality check is due and not acknowledged.
inline constexpr char kRealityError[] = "server.reality";

// The terms a session signed in at `now_ms` under `rules` keeps: the enforced rules and the
// start of its session clock. A session of no market keeps no rules and an empty name.
player::MarketTerms TermsOf(const conf::MarketRules& rules, int64_t now_ms);

// What the market's rules say of a planned spin. Free spins of a running free game are never
// refused; every other spin starts a round the player pays for.
enum class MarketVerdict {
  kAllowed,
  kStake,    // its stake is above the market's maximum: refused as a bad bet ("server.bet")
  kPace,     // sooner than the minimum round time after the previous round's start
  kReality,  // a reality check is due and the request does not acknowledge it
};
// Pure: the same terms, plan, acknowledgement and time give the same verdict.
MarketVerdict JudgeSpin(const player::MarketTerms& m, const SpinPlan& plan, bool ack, int64_t now_ms);

// Whether a reality check is due at `now_ms`.
bool RealityCheckDue(const player::MarketTerms& m, int64_t now_ms);
// Milliseconds until the next reality check is due: 0 when due, or when there are none.
int64_t RealityDueInMs(const player::MarketTerms& m, int64_t now_ms);

// Records a spin that was played and settled: the start of a paid round, an acknowledged
// reality check, and the net position (`win_nano` and the plan's cost).
void NoteRound(player::MarketTerms& m, const SpinPlan& plan, bool ack, int64_t win_nano, int64_t now_ms);

// Whether the market allows buying the feature at `requested_bet` (its stake is its price).
bool PurchaseAllowed(const player::MarketTerms& m, double requested_bet);

// The bet table text with every bet above `max_stake` left out: each currency's sizes become
// the bets (size times multiplier) it offers up to `max_stake`, and the multipliers just 1,
// so that a client combining them offers no larger bet. Written as the table is (members in
// order, four blanks of indent). `max_stake` 0 gives the table unchanged.
std::string BetTableUpTo(std::string_view bet_info, double max_stake);

// Game info's account of the rules, for the page: the enforced ones from the session's
// `terms`, the page's own (RTP, celebration) from the process's `rules`. Nothing is set for a
// session of no market.
void TellRules(const conf::MarketRules& rules, const player::MarketTerms& terms, double rtp, int64_t now_ms,
               slot::GetInfoRet& ret);
// The session's figures in a spin reply: its time since sign-in and its net position.
void TellFigures(const player::MarketTerms& terms, int64_t now_ms, slot::SpinRet& ret);

// The RTP, in percent, that a reel-set file's name ("rtp_98.json") gives; 0 when it gives none.
double RtpOfReelSet(std::string_view file_name);

}  // namespace korvu::game
