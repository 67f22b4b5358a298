#pragma once

#include <string_view>

namespace korvu::game {

// The fixed commercial settings reported by the game-info reply.
inline constexpr std::string_view Currency = "USD";
inline constexpr double CurrencyRate = 10;
// Price of a bought free-spin feature in bets.
inline constexpr double BuyBonus = 100;
// The bet table text, a pretty-printed JSON document sent to clients unchanged.
extern const std::string_view BetInfo;

}  // namespace korvu::game
