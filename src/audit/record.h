#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "game/step_sink.h"

namespace korvu::audit {

// The hash that stands for "no previous record": a player's first record names it.
inline constexpr std::string_view kZeroHash =
    "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr size_t kHashHexSize = 64;

// Lowercase hex SHA-256 of `bytes`, written into `out` (64 characters, no terminator).
void Sha256Hex(std::string_view bytes, char* out);
std::string Sha256Hex(std::string_view bytes);

// What every record of one server names beside the step: the server's `Name` and the hash
// of the game files it plays (engine::GameTables::filesSha256).
struct RecordContext {
  std::string_view instance;
  std::string_view files_sha256;
};

// Writes the record of one settled step into `line` (replacing its contents; no line feed):
// one JSON object whose members are, in this order, round_id, game_id, time_ms, instance,
// uid, gt, spin_type, bet, cost, win, credit_before, credit_after, cards, free_left,
// files_sha256 and prev_sha256. Strings are JSON strings; a byte outside printable ASCII is
// written as \u00XX of that byte, so that the line is plain ASCII and reads back to the
// same bytes. Amounts are exact decimals of their billionths (util::AppendNanos: "2",
// "14716666.666666667"), JSON numbers that any reader takes for what the game kept. `prev` is the hash of the player's
// previous line; empty means the player's first record (kZeroHash is written).
//
// Reserves room once so that a reused `line` is not reallocated by later records.
void WriteRecord(const game::SettledStep& step, const RecordContext& context, std::string_view prev,
                 std::string& line);

// Appends `s` as a JSON string (quotes included), escaped as WriteRecord escapes.
void AppendJsonString(std::string& out, std::string_view s);
// Appends an amount in billionths as WriteRecord writes it.
void AppendAmount(std::string& out, int64_t nanos);

}  // namespace korvu::audit
