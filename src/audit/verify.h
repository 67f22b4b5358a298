#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audit/record_parse.h"
#include "engine/engine.h"

namespace korvu::audit {

// Sums of billionths; 128 bits never wrap.
__extension__ typedef __int128 Nanos128;

struct VerifyOptions {
  // Every player's first record in the files must open its chain (prev_sha256 all zeros):
  // for a journal kept whole since its first record. Without it, a player's first record in
  // the files may continue a chain that began before them (a journal read from a rotated
  // file onward); from there on the chain is checked the same.
  bool from_start = false;
};

// What the records read so far add up to. Money is counted in billionths.
struct VerifySummary {
  uint64_t records = 0;
  uint64_t players = 0;
  uint64_t chains_from_start = 0;  // players whose first record named no previous one
  uint64_t repeats = 0;            // lines that were the player's previous line again
  Nanos128 cost_nanos = 0;
  Nanos128 win_nanos = 0;
};

// Checks journal records one line at a time, in journal order. For each record:
//   1. it reads as a record and names the game files' hash given;
//   2. its prev_sha256 is the hash of the same player's (gt, uid) previous line, or opens
//      the chain (see VerifyOptions);
//   3. the board `cards`, evaluated by the engine's payline rules at `bet` (free-spin
//      rules for spin types 1 and 3, the sticky wilds being on the board as written), pays
//      exactly `win`; a bought trigger (spin type 2) pays no line win;
//   4. the cost fits the kind of spin (the bet, 100 bets for a purchase, 0 for a free spin);
//      a free spin follows a step with free spins left and takes one; a paid or bought spin
//      follows none left; a free spin's game_id is that of its game, a paid spin's its own;
//   5. credit_before is the player's previous credit_after, and credit_after is
//      credit_before - cost + win, in whole billionths as the game stores amounts.
// Records whose chain breaks are named by the later record (whose prev_sha256 no longer
// matches), which points back at its predecessor.
// A line equal, byte for byte, to the player's previous line is a repeat (a write retried
// after it had landed): counted, and otherwise skipped.
class Verifier {
 public:
  Verifier(const engine::Engine& engine, VerifyOptions options);

  // Checks one record line (without its line feed) found at `where` ("FILE:LINE").
  // Returns false and the reason on a bad one.
  bool Check(std::string_view line, std::string_view where, std::string& reason);

  const VerifySummary& Summary() const { return summary_; }
  const std::string& FilesSha256() const { return engine_.Tables().filesSha256; }
  // Each player's last line hash, to compare with the head kept in the player's session
  // (the chain cannot vouch for its own last record). Key: gt, a tab, uid.
  std::vector<std::pair<std::string, std::string>> Heads() const;

 private:
  struct Player {
    std::string head;  // hash of the player's last line
    std::string where;
    std::string game_id;
    int64_t credit_after = 0;  // billionths
    int64_t free_left = 0;
  };

  bool CheckWin(const Record& r, std::string& reason) const;
  bool CheckKind(const Record& r, const Player* prev, std::string& reason) const;
  bool CheckCredit(const Record& r, const Player* prev, std::string& reason) const;

  const engine::Engine& engine_;
  const VerifyOptions options_;
  Record record_;  // reused
  std::unordered_map<std::string, Player> players_;
  VerifySummary summary_;
};

// The files_sha256 of the first record of a journal file (gzip or plain); empty when the
// file cannot be read or its first line is no record. Tells which game files (which RTP
// variant) the journal was played with.
std::string FirstFilesSha256(const std::string& file);

// Reads the journal files given (plain or gzip-compressed, as rotation leaves them; of one
// instance or of several sharing a store, so that a player's chain may run through them in
// any order) and checks every record, each player's records in the order of their chain:
// from the record that opens it (prev_sha256 all zeros, or else, unless the options ask for
// chains from the start, the first record in the files whose predecessor is not there), each
// next the record naming its hash. Within one file a player's records must come in chain
// order (an instance writes them so): one placed after a later line of its own file is named
// out of order; an exact repeat is exempt. A record the chain never reaches is named as broken
// (its prev_sha256 does not follow the chain's last record reached); of several bad records,
// the first in the files. Prints the summary on `out` and returns 0, or prints
// "FILE:LINE: reason" on `err` and returns 1. Lines longer than 1 MiB are bad records. Holds
// the records in memory while it checks.
int VerifyFiles(Verifier& verifier, const std::vector<std::string>& files, std::ostream& out,
                std::ostream& err);

// An amount of billionths written as a decimal ("-12.5", "0.000000001").
std::string NanosText(Nanos128 nanos);

}  // namespace korvu::audit
