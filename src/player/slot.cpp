/*
 * Builds one player's session from named cells and grants the starting credit. The cells in the
 * initialiser list are made through dbo, so dbo must be constructed before them; its place as the
 * first data member in the class ensures that, whatever the order of this list. The other two
 * methods only pass through the instant lock and return a fixed result.
 */
#include "player/slot.h"

namespace korvu::player {

Slot::Slot(std::string_view game_type, std::string_view uid)
    : dbo(game_type, uid),
      Balance(dbo.NewAmount("balance", 0, false)),
      Bet(dbo.NewAmount("bet", 2 * util::kNanosPerCredit, false)),
      FreeSpCount(dbo.NewInt("freeSpCount", 0, false)),
      RealBalance(dbo.NewAmount("realBalance", 0, true)),
      Ops(dbo.NewString("ops", "", true)),
      Opid(dbo.NewString("opid", "", true)),
      IsAddBalance(dbo.NewString("isAddBalance", "", false)),
      SpinBalance(dbo.NewAmount("spinBalance", 0, true)),
      SpinCount(dbo.NewInt("spinCount", 0, true)),
      WinBalance(dbo.NewAmount("winBalance", 0, true)),
      WinCount(dbo.NewInt("winCount", 0, true)),
      OpToken(dbo.NewString("optoken", "", true)),
      Token(dbo.NewString("token", "", true)),
      Pic(dbo.NewString("pic", "", false)),
      FgCount(dbo.NewInt("FgCount", 0, false)),
      Select(dbo.NewInt("Select", 0, false)),
      Data(dbo.NewString("Data", "", false)),
      Status(dbo.NewInt("Status", 0, false)),
      OrderID(dbo.NewString("OrderID", "", false)),
      SpinType(dbo.NewInt("SpinType", 0, false)),
      Idx(dbo.NewInt("Idx", 0, false)),
      DCFree(dbo.NewString("DCFree", "", false)),
      BuyBet(dbo.NewAmount("buyBet", 0, false)),
      LastOrderMs(dbo.NewInt("lastOrderMs", 0, false)),
      AuditHead(dbo.NewString("auditHead", "", false)),
      History(dbo.NewString("history", "", false)) {
  std::lock_guard<std::mutex> lock(mu_);
  // The starting credit is granted once, marked by IsAddBalance. An operator's player
  // (non-empty Ops) would bring its own credit; sessions here never have one.
  if (Ops.Get().empty() && IsAddBalance.Get().empty()) {
    // Added to what the cell holds, not assigned: a balance of 0 becomes 100000 credits, which
    // GetBalance reports together with RealBalance.
    Balance.SetNanos(Balance.Nanos() + kStartingCreditNanos);
    IsAddBalance.Set("1");
  }
}

// mu_ is not recursive, so a thread that took it through Lock() must release it before calling
// this or Heart.
std::string Slot::SaveUserData() {
  std::lock_guard<std::mutex> lock(mu_);
  return {};
}

int64_t Slot::Heart() {
  std::lock_guard<std::mutex> lock(mu_);
  return 0;
}

}  // namespace korvu::player
