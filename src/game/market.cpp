/*
 * Applies one market's rules to a player's session and reports them to the client. Sign-in copies
 * the rules into the session's terms, and later decisions read that copy, where a zero limit or
 * interval switches its check off. A spin is first judged against the terms and, once settled,
 * noted in them; noting it first would move the round start to now and make the pace check refuse
 * that same spin. The remaining functions cut the bet table to a stake limit and fill the reply
 * fields.
 */
#include "game/market.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "game/bet_info.h"
#include "util/float.h"
#include "util/money.h"

namespace korvu::game {

player::MarketTerms TermsOf(const conf::MarketRules& rules, int64_t now_ms) {
  player::MarketTerms m;
  m.signed_in_ms = now_ms;
  if (rules.IsNone()) return m;
  m.name = rules.Name;
  m.min_round_ms = rules.MinRoundMs;
  // The rules are checked at start-up: a finite stake within the bets' range.
  m.max_stake_nano = util::NanosOf(rules.MaxStake).value_or(0);
  m.feature_buy = rules.FeatureBuy ? 1 : 0;
  m.reality_check_ms = rules.RealityCheckMs;
  m.session_figures = rules.SessionFigures ? 1 : 0;
  return m;
}

bool RealityCheckDue(const player::MarketTerms& m, int64_t now_ms) {
  if (m.reality_check_ms <= 0) return false;
  // The interval runs from the later of sign-in and last acknowledgement. Signed in at 1000,
  // acknowledged at 61000, with an interval of 60000: the next check is due from 121000 on.
  const int64_t since = std::max(m.signed_in_ms, m.reality_ack_ms);
  return now_ms - since >= m.reality_check_ms;
}

int64_t RealityDueInMs(const player::MarketTerms& m, int64_t now_ms) {
  if (m.reality_check_ms <= 0 || RealityCheckDue(m, now_ms)) return 0;
  return std::max(m.signed_in_ms, m.reality_ack_ms) + m.reality_check_ms - now_ms;
}

MarketVerdict JudgeSpin(const player::MarketTerms& m, const SpinPlan& plan, bool ack, int64_t now_ms) {
  if (plan.kind == SpinPlan::kFree) return MarketVerdict::kAllowed;
  // A spin whose funds fall short is judged too: its cost is known, and which refusal it gets
  // should not depend on the credit.
  if (m.max_stake_nano > 0 && plan.cost_nano > m.max_stake_nano) return MarketVerdict::kStake;
  // The previous round's start may lie ahead on the clock of another instance; the round then
  // waits until the minimum has passed on this one.
  if (m.min_round_ms > 0 && m.round_start_ms > 0 && now_ms - m.round_start_ms < m.min_round_ms) {
    return MarketVerdict::kPace;
  }
  // Comes last, so an acknowledgement never excuses a stake or pace refusal. It is only read here;
  // NoteRound stores it.
  if (RealityCheckDue(m, now_ms) && !ack) return MarketVerdict::kReality;
  return MarketVerdict::kAllowed;
}

void NoteRound(player::MarketTerms& m, const SpinPlan& plan, bool ack, int64_t win_nano, int64_t now_ms) {
  if (plan.kind != SpinPlan::kFree) {
    // An acknowledgement counts only while a check is due; otherwise a client sending it with
    // every spin would keep pushing the next check away.
    if (ack && RealityCheckDue(m, now_ms)) m.reality_ack_ms = now_ms;
    m.round_start_ms = now_ms;
  }
  // Runs for free spins too, so their wins reach the net position although they start no round.
  m.net_nano = util::SaturatingAdd(m.net_nano, win_nano - plan.cost_nano);
}

bool PurchaseAllowed(const player::MarketTerms& m, double requested_bet) {
  if (m.feature_buy == 0) return false;
  if (m.max_stake_nano <= 0) return true;
  // Refused too when the bet is no number: the purchase is then refused anyway.
  const std::optional<int64_t> bet = util::NanosOf(requested_bet);
  if (!bet) return false;
  __extension__ typedef __int128 I128;
  // The product needs 128 bits: a bet of 10^17 nano times 100 is 10^19, beyond the 64-bit limit of
  // about 9.2 * 10^18. A price equal to the maximum is allowed.
  return static_cast<I128>(*bet) * static_cast<int64_t>(BuyBonus) <= m.max_stake_nano;
}

namespace {

// A bet as the table writes it: whole numbers without a decimal point.
nlohmann::ordered_json BetNumber(double v) {
  // The bound keeps the cast within the 64-bit range and below 2^53, up to which doubles hold
  // whole numbers exactly.
  if (std::floor(v) == v && std::fabs(v) < 1e15) return static_cast<int64_t>(v);
  return v;
}

}  // namespace

std::string BetTableUpTo(std::string_view bet_info, double max_stake) {
  if (max_stake <= 0) return std::string(bet_info);
  auto table = nlohmann::ordered_json::parse(bet_info);
  std::vector<double> muls;
  for (const auto& m : table["Betmul"]) muls.push_back(m.get<double>());
  if (muls.empty()) muls.push_back(1);
  for (auto& [currency, row] : table["Betdx"].items()) {
    std::vector<double> bets;
    for (const auto& size : row["size"]) {
      for (double mul : muls) {
        // Rounded before comparing: 0.1 * 3 gives 0.30000000000000004, which would miss a limit of
        // 0.3 and not match an equal bet from another size.
        const double bet = util::RoundToBillionth(size.get<double>() * mul);
        if (bet <= max_stake) bets.push_back(bet);
      }
    }
    std::sort(bets.begin(), bets.end());
    // unique drops only neighbouring duplicates, hence the sort. USD with a limit of 0.05 ends as
    // 0.01, 0.02, 0.03, 0.04, 0.05.
    bets.erase(std::unique(bets.begin(), bets.end()), bets.end());
    // A currency with no bet under the limit keeps its row, with an empty list.
    auto& sizes = row["size"] = nlohmann::ordered_json::array();
    for (double b : bets) sizes.push_back(BetNumber(b));
  }
  table["Betmul"] = nlohmann::ordered_json::array({1});
  // Parsing drops the line breaks around the table text, so they are put back.
  return "\n" + table.dump(4) + "\n";
}

void TellRules(const conf::MarketRules& rules, const player::MarketTerms& terms, double rtp, int64_t now_ms,
               slot::GetInfoRet& ret) {
  if (terms.name.empty()) return;
  ret.set_market(terms.name);
  ret.set_minroundms(terms.min_round_ms);
  ret.set_maxstake(util::CreditsOf(terms.max_stake_nano));
  ret.set_nofeaturebuy(terms.feature_buy == 0);
  ret.set_realitycheckms(terms.reality_check_ms);
  ret.set_realityduems(RealityDueInMs(terms, now_ms));
  ret.set_showrtp(rules.ShowRtp);
  if (rules.ShowRtp) ret.set_rtp(rtp);
  ret.set_quietsmallwins(!rules.CelebrateSmallWins);
  // The session figures must stay last, as this return skips them.
  if (terms.session_figures == 0) return;
  ret.set_sessionfigures(true);
  ret.set_sessionms(now_ms - terms.signed_in_ms);
  ret.set_sessionnet(terms.net_nano);
}

void TellFigures(const player::MarketTerms& terms, int64_t now_ms, slot::SpinRet& ret) {
  ret.set_sessionms(now_ms - terms.signed_in_ms);
  ret.set_sessionnet(terms.net_nano);
}

double RtpOfReelSet(std::string_view file_name) {
  constexpr std::string_view kPrefix = "rtp_", kSuffix = ".json";
  // At least one character must stand between prefix and suffix, so "rtp_.json" gives 0.
  if (file_name.size() <= kPrefix.size() + kSuffix.size() || !file_name.starts_with(kPrefix) ||
      !file_name.ends_with(kSuffix)) {
    return 0;
  }
  const std::string_view number = file_name.substr(kPrefix.size(), file_name.size() - kPrefix.size() - kSuffix.size());
  double rtp = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), rtp);
  // The whole middle part must be a number: "rtp_98x.json" stops at the x and gives 0.
  if (ec != std::errc() || end != number.data() + number.size()) return 0;
  return rtp;
}

}  // namespace korvu::game
