#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "player/dbo.h"
#include "player/session.h"
#include "util/money.h"

namespace korvu::player {

// Kinds of the next spin, as kept in SpinType.
enum SpinTypeValue : int64_t {
  kSpinPaid = 0,        // ordinary paid spin
  kSpinFree = 1,        // free spin of a free game won in play
  kSpinBuyTrigger = 2,  // the next spin is the trigger spin of a bought feature
  kSpinBoughtFree = 3,  // free spin of a bought free game
};

// The credit a new player starts with, in billionths.
inline constexpr int64_t kStartingCreditNanos = 100000 * util::kNanosPerCredit;

// One player's session: the stored values of one user id and game type.
//
// Locking: `mu` is the instant lock of SaveUserData and Heart. A handler that reads and
// writes cells holds WorkMutex() for its whole work, so that two requests of one player
// never interleave; the two locks are distinct, so SaveUserData may be called under it.
class Slot {
 public:
  Slot(std::string_view game_type, std::string_view uid);
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  Dbo dbo;
  DboAmount Balance;
  DboAmount Bet;
  DboInt FreeSpCount;
  DboAmount RealBalance;
  DboString Ops;
  DboString Opid;
  DboString IsAddBalance;
  DboAmount SpinBalance;
  DboInt SpinCount;
  DboAmount WinBalance;
  DboInt WinCount;
  DboString OpToken;
  DboString Token;
  DboString Pic;
  DboInt FgCount;
  DboInt Select;
  DboString Data;
  DboInt Status;
  DboString OrderID;
  DboInt SpinType;
  DboInt Idx;
  DboString DCFree;
  // The bet of the pending purchases (FreeSpCount): they are paid at 100 times this bet
  // and only by a spin at it, whatever bets the player spins at meanwhile.
  DboAmount BuyBet;
  // The round record: the latest order id's milliseconds, the head of the player's record
  // chain and the last games (see game_history.h).
  DboInt LastOrderMs;
  DboString AuditHead;
  DboString History;
  // The market's rules and their state (see MarketTerms): a plain value, not cells, since
  // they are this server's own and no client reads them by key.
  MarketTerms Market;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  // Nothing is persisted: takes the instant lock and reports success (empty text).
  std::string SaveUserData();
  // Takes the instant lock and returns 0.
  int64_t Heart();
  // Balance + RealBalance, in billionths.
  int64_t GetBalance() const { return Balance.Nanos() + RealBalance.Nanos(); }
  const std::string& GetGameType() const { return dbo.GameType; }

  // Serialises the handlers of this player.
  std::mutex& WorkMutex() { return work_mu_; }

  // The round document as the last spin decoded it (see player::Memo); not part of the
  // stored record. Guarded, like the cells, by WorkMutex().
  using Memo = player::Memo;
  std::shared_ptr<Memo> memo;

  // The replies of the latest requests sent with an Idempotency-Key, oldest first: key,
  // request digest, reply bytes. Kept by the memory store with the settlement that made
  // them; null until the first one (most players never send a key). Guarded by WorkMutex().
  struct Receipt {
    std::string key, request, reply;
  };
  std::unique_ptr<std::deque<Receipt>> receipts;

 private:
  std::mutex mu_;
  std::mutex work_mu_;
};

}  // namespace korvu::player
