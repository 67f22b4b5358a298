/*
 * Replays journal records one line at a time against the state kept for each player. Check parses
 * a line, finds the player by gt and uid, tests the hash link, and then runs CheckKind, CheckWin
 * and CheckCredit against that player's previous step. The player's state and the totals change
 * only once all of these pass, so a refused record leaves both as they were. Lines must arrive in
 * chain order for each player, while different players may interleave freely.
 */
#include "audit/verify.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <memory>
#include <ostream>

#include "audit/record.h"
#include "engine/spin_core.h"
#include "util/float.h"

namespace korvu::audit {
namespace {

bool IsHash(std::string_view h) {
  return h.size() == kHashHexSize &&
         std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsFree(int64_t spin_type) { return spin_type == 1 || spin_type == 3; }

// `want` is 128 bits wide because the price of a purchase, 100 bets, can exceed 64 bits.
std::string Amounts(const char* what, int64_t got, Nanos128 want) {
  std::string s = what;
  s += " is ";
  AppendAmount(s, got);
  s += ", expected ";
  s += NanosText(want);
  return s;
}

}  // namespace

std::string NanosText(Nanos128 nanos) {
  const bool negative = nanos < 0;
  __extension__ typedef unsigned __int128 Magnitude;
  // Adding 1 before negating and again afterwards keeps the lowest 128-bit value from overflowing,
  // since its magnitude has no signed counterpart.
  Magnitude v = negative ? static_cast<Magnitude>(-(nanos + 1)) + 1 : static_cast<Magnitude>(nanos);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  // Ten digits guarantee one before the point and nine after it: 1 becomes 0000000001 and prints
  // as 0.000000001, while -12500000000 needs no padding and prints as -12.5.
  if (digits.size() < 10) digits.insert(0, 10 - digits.size(), '0');
  std::string out = (negative ? "-" : "") + digits.substr(0, digits.size() - 9);
  std::string fraction = digits.substr(digits.size() - 9);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

Verifier::Verifier(const engine::Engine& engine, VerifyOptions options)
    : engine_(engine), options_(options) {}

// Recomputes the win from the board instead of trusting the record. It relies on CheckKind having
// already accepted spin_type and bet.
bool Verifier::CheckWin(const Record& r, std::string& reason) const {
  engine::Board board{};
  if (!ParseBoard(r.cards, board, reason)) return false;
  int64_t want = 0;
  if (r.spin_type != 2) {  // the purchase board pays no line win
    const engine::PlayTables& t = engine_.Play();
    const engine::PreparedSet& set = t.sets[0];
    engine::SpinResult img;
    img.Reset();
    img.cards = board;
    engine::evaluateLines(t, IsFree(r.spin_type) ? set.free : set.normal, img);
    want = engine::WinNanos(img.lineUnits, r.bet_nano, t.baseBetWhole);
  }
  if (r.win_nano != want) {
    reason = Amounts("win", r.win_nano, want) + " from the board played at the bet";
    return false;
  }
  return true;
}

// Judges the record alone first, then against the player's previous step. Each refusal uses the
// comma operator: it assigns `reason`, then returns false.
bool Verifier::CheckKind(const Record& r, const Player* prev, std::string& reason) const {
  if (r.spin_type < 0 || r.spin_type > 3) return reason = "spin_type is not 0 to 3", false;
  if (r.bet_nano <= 0) return reason = "bet is not an amount above 0", false;
  if (r.free_left < 0) return reason = "free_left is negative", false;
  // The cast comes before the multiplication so that the product is formed in 128 bits. A bet of
  // 0.5 (500000000) bought as type 2 must cost 50000000000, which is 50 credits.
  const Nanos128 cost = r.spin_type == 0 ? r.bet_nano : r.spin_type == 2 ? static_cast<Nanos128>(r.bet_nano) * 100 : 0;
  if (r.cost_nano != cost) {
    return reason = Amounts("cost", r.cost_nano, cost) + " for spin_type " + std::to_string(r.spin_type), false;
  }
  const bool free = IsFree(r.spin_type);
  if (!free && r.game_id != r.round_id) return reason = "a paid or bought spin's game_id is not its round_id", false;
  // With no earlier step known, the remaining rules have nothing to compare with, so a journal may
  // begin in the middle of a run of free spins.
  if (prev == nullptr) return true;
  if (free && prev->free_left <= 0) return reason = "a free spin after " + prev->where + " left none", false;
  if (!free && prev->free_left > 0) {
    return reason = "a paid or bought spin while " + prev->where + " left free spins", false;
  }
  // After a step that left 10, the next free spin must record 9.
  if (free && r.free_left != prev->free_left - 1) {
    return reason = "free_left does not count down from " + prev->where, false;
  }
  if (free && r.game_id != prev->game_id) return reason = "game_id is not that of " + prev->where, false;
  return true;
}

bool Verifier::CheckCredit(const Record& r, const Player* prev, std::string& reason) const {
  // Every amount was read within 9e9 credits, so this sum cannot overflow 128 bits.
  const Nanos128 before = r.credit_before_nano;
  if (prev != nullptr && before != prev->credit_after) {
    return reason = "credit_before is not credit_after of " + prev->where, false;
  }
  // With 100 before, a cost of 1 and a win of 2.5, only 101.5 after is accepted, to the billionth.
  if (r.credit_after_nano != before - r.cost_nano + r.win_nano) {
    return reason = "credit_after is not credit_before - cost + win", false;
  }
  return true;
}

bool Verifier::Check(std::string_view line, std::string_view where, std::string& reason) {
  Record& r = record_;
  if (!ParseRecord(line, r, reason)) return false;
  if (r.files_sha256 != engine_.Tables().filesSha256) return reason = "files_sha256 is not the game files' hash", false;
  if (!IsHash(r.prev_sha256)) return reason = "prev_sha256 is not a lowercase hex SHA-256", false;
  std::string key = r.gt + '\t' + r.uid;
  const auto found = players_.find(key);
  const Player* prev = found == players_.end() ? nullptr : &found->second;
  // This must precede the link test below, which would refuse a repeat: a repeated line names the
  // hash before the head, not the head itself. The line is hashed here only when its link already
  // differs from the head.
  if (prev != nullptr && r.prev_sha256 != prev->head && Sha256Hex(line) == prev->head) {
    // The player's previous line again, byte for byte: a write retried after it had landed
    // (a Kafka retry, or a kept record handed over again). It adds nothing.
    ++summary_.repeats;
    return true;
  }
  if (prev != nullptr && r.prev_sha256 != prev->head) {
    reason = "prev_sha256 is not the hash of this player's previous record " + prev->where +
             " (a record altered, deleted or moved)";
    return false;
  }
  const bool opens = r.prev_sha256 == kZeroHash;
  // Without from_start, a player's first record may name an unknown predecessor, and its hash then
  // becomes the point from which the chain is followed.
  if (prev == nullptr && !opens && options_.from_start) return reason = "the player's first record names a previous one", false;
  // CheckKind goes first because the other two use the spin type, bet and cost that it validates.
  if (!CheckKind(r, prev, reason) || !CheckWin(r, reason) || !CheckCredit(r, prev, reason)) return false;

  // `key` is moved from only when the player is new. After this `prev` serves only as a null test,
  // because for a known player it points at the entry about to be overwritten.
  Player& p = found == players_.end() ? players_[std::move(key)] : found->second;
  if (prev == nullptr) {
    ++summary_.players;
    if (opens) ++summary_.chains_from_start;
  }
  // The hash covers the raw line rather than the parsed fields, so even a change of blanks or
  // member order breaks the link from the next record.
  p.head = Sha256Hex(line);
  p.where = std::string(where);
  p.game_id = r.game_id;
  p.credit_after = r.credit_after_nano;
  p.free_left = r.free_left;
  ++summary_.records;
  summary_.cost_nanos += r.cost_nano;
  summary_.win_nanos += r.win_nano;
  return true;
}

std::vector<std::pair<std::string, std::string>> Verifier::Heads() const {
  std::vector<std::pair<std::string, std::string>> heads;
  for (const auto& [key, p] : players_) heads.emplace_back(key, p.head);
  // The map has no defined order; sorting by key makes the list the same on every run.
  std::sort(heads.begin(), heads.end());
  return heads;
}

}  // namespace korvu::audit
