#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvu::util {

// Writes n in base 32 with the digits 0-9 then a-v, without leading zeros ("0" for 0).
std::string FormatBase32(uint64_t n);

// Appends FormatBase32(n) to out without a temporary.
void AppendBase32(std::string& out, uint64_t n);

// Milliseconds since the Unix epoch on the wall clock.
int64_t NowMillis();

// Seconds since the Unix epoch on the wall clock.
int64_t NowSeconds();

// An order id: the user id followed by the current time in milliseconds in base 32.
// Two calls for one user within one millisecond give the same id.
std::string GenOrderID(std::string_view uid);
// The same for the given Unix milliseconds (a spin's, kept strictly increasing per player).
std::string GenOrderID(std::string_view uid, int64_t millis);
// The same written into `out` (replacing what was there), which keeps its room.
void GenOrderID(std::string_view uid, int64_t millis, std::string& out);

}  // namespace korvu::util
