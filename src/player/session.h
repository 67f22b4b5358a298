#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/money.h"

namespace korvu::player {

// A decoded form of some stored text, kept by the module that reads it so that the next
// request need not decode the same text again. Whoever keeps one also keeps the text it
// stands for and checks it against the stored text before use: a memo never changes what a
// request sees. Never part of a stored record.
struct Memo {
  virtual ~Memo() = default;
};

// The rules of the market a player signed in under, and what they need to know of the
// session; kept with it so that every instance serving the player enforces the same rules
// from the same state. Zero rules are no rules: a session of no market has them all 0 (and
// feature_buy 1) and an empty name.
struct MarketTerms {
  std::string name;              // the market; "" for none
  int64_t min_round_ms = 0;      // between the starts of two rounds the player pays for
  int64_t max_stake_nano = 0;    // the largest stake of one round, in billionths; 0: no limit
  int64_t feature_buy = 1;       // 0: purchases are refused
  int64_t reality_check_ms = 0;  // session time between reality checks; 0: none
  int64_t session_figures = 0;   // 1: replies carry the session's time and net position
  int64_t signed_in_ms = 0;      // Unix milliseconds of the sign-in
  int64_t round_start_ms = 0;    // of the latest round the player paid for; 0: none yet
  int64_t reality_ack_ms = 0;    // of the latest acknowledged reality check; 0: none yet
  int64_t net_nano = 0;          // won less staked since sign-in, in billionths

  bool operator==(const MarketTerms&) const = default;
};

// One player's session as a plain value: what a store loads for a request and saves after
// it. The fields are the stored values of the session record (Slot), under the same names in
// the same order. Amounts are whole billionths of a credit (see util/money.h), each pool
// within 0 and util::kMaxCreditNanos, so that every sum of the game is exact.
struct Session {
  std::string game_type;
  std::string uid;
  int64_t balance_nano = 0;
  int64_t bet_nano = 2 * util::kNanosPerCredit;
  int64_t free_sp_count = 0;  // bought features not yet paid
  int64_t real_balance_nano = 0;
  std::string ops;
  std::string opid;
  std::string is_add_balance;
  int64_t spin_balance_nano = 0;  // lifetime total staked (saturates)
  int64_t spin_count = 0;
  int64_t win_balance_nano = 0;  // lifetime total won (saturates)
  int64_t win_count = 0;
  std::string op_token;
  std::string token;
  std::string pic;
  int64_t fg_count = 0;  // free spins left in the running free game
  int64_t select = 0;
  std::string data;  // the round document, with the sticky wilds
  int64_t status = 0;
  std::string order_id;
  int64_t spin_type = 0;
  int64_t idx = 0;
  std::string dc_free;
  int64_t buy_bet_nano = 0;  // the bet the pending purchases were bought at
  // Since record version 2:
  int64_t last_order_ms = 0;  // the milliseconds of the player's latest order id
  std::string audit_head;     // hex hash of the player's latest record line ("" before the first)
  std::string history;        // the last games (see game_history.h)
  // Since record version 3:
  MarketTerms market;

  // Not stored: the round document as the last spin decoded it (see Memo).
  std::shared_ptr<Memo> memo;

  // A new player's session: credit 100000 once, bet 2, holding `token`.
  static Session Fresh(std::string_view game_type, std::string_view uid, std::string_view token);

  // Both pools lie within 0 and kMaxCreditNanos, so their sum never overflows.
  int64_t GetBalance() const { return balance_nano + real_balance_nano; }
};

// The record's layout version. A reader refuses versions it does not know.
inline constexpr uint8_t kSessionRecordVersion = 4;

// The one codec of a stored session (its layout is written down in the README): a version
// byte, then every stored field of Session in declaration order; integers as 8-byte
// little-endian two's complement, amounts (since version 4) as such integers in billionths,
// texts as a 4-byte little-endian length and the bytes. The memo is not part of it. A record
// of an earlier version is still read, the fields added since empty (a session of no
// market), its amounts (IEEE doubles, always held to nine decimals) taken to the billionth
// they stand for, in the record and in its history.
std::string EncodeSession(const Session& s);
// Null when the bytes are not a whole record of a known version, or its history is not whole.
std::optional<Session> DecodeSession(std::string_view bytes);

}  // namespace korvu::player
