/*
 * Reads journal lines back: ParseRecord turns one line into a Record, and ParseBoard turns the
 * text of a board of cards into its symbols. Both drive a Reader, a cursor that moves forward over
 * the text and skips blanks before each token. A table ties each member name to its type and its
 * field, so one loop takes members in any order and refuses unknown, repeated and missing ones. On
 * failure both return false with the reason in the error string, and the output may be partly
 * filled.
 */
#include "audit/record_parse.h"

#include <charconv>
#include <cstring>
#include <optional>

#include "util/money.h"

namespace korvu::audit {
namespace {

using namespace std::string_view_literals;

// A cursor over one line that reads JSON tokens.
struct Reader {
  // A view, not a copy: the text must outlive the reader.
  std::string_view s;
  size_t i = 0;

  void Blanks() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  }
  // On a mismatch the blanks are consumed but the character stays, so the caller can still try
  // another token there.
  bool Take(char c) {
    Blanks();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool Peek(char c) {
    Blanks();
    return i < s.size() && s[i] == c;
  }
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // A JSON string; \u escapes are accepted only below 0x100 (as WriteRecord writes them).
  bool String(std::string& out) {
    out.clear();
    if (!Take('"')) return false;
    while (i < s.size()) {
      const char c = s[i++];
      if (c == '"') return true;
      // JSON allows no raw control characters in a string. The cast keeps bytes from 0x80 up out
      // of this test where char is signed, since they would compare as negative.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i >= s.size()) return false;
      const char e = s[i++];
      if (e == '"' || e == '\\' || e == '/') out += e;
      else if (e == 'n') out += '\n';
      else if (e == 't') out += '\t';
      else if (e == 'r') out += '\r';
      else if (e == 'b') out += '\b';
      else if (e == 'f') out += '\f';
      else if (e == 'u' && i + 4 <= s.size() && s[i] == '0' && s[i + 1] == '0' &&
               HexDigit(s[i + 2]) >= 0 && HexDigit(s[i + 3]) >= 0) {
        out += static_cast<char>(HexDigit(s[i + 2]) * 16 + HexDigit(s[i + 3]));
        i += 4;
      } else {
        return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }
  // The characters of a number token.
  std::string_view NumberToken() {
    Blanks();
    // strchr also matches the terminator of its list, so without the '\0' test a NUL byte in the
    // text would count as part of a number. The token may be empty or malformed; Int and Amount
    // judge it.
    const size_t start = i;
    while (i < s.size() && std::strchr("+-0123456789.eE", s[i]) != nullptr && s[i] != '\0') ++i;
    return s.substr(start, i - start);
  }
  bool Int(int64_t& out) {
    const std::string_view t = NumberToken();
    // from_chars stops at the first character it cannot use, so the end must match too: 1.5 reads
    // as 1, stops at the point and is refused.
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
  }
  bool Amount(int64_t& out) {
    const std::optional<int64_t> n = util::ParseNanos(NumberToken());
    if (n) out = *n;
    return n.has_value();
  }
};

enum class Kind { kString, kInt, kAmount };
// One row of the table below. The pointer that kind selects is set and the other two are null, so
// ReadValue must follow kind.
struct Member {
  std::string_view name;
  Kind kind;
  std::string Record::*text;
  int64_t Record::*whole;
  int64_t Record::*amount;
};

// A member added to WriteRecord needs a row here, or ParseRecord refuses its lines as holding an
// unknown member.
constexpr Member kMembers[] = {
    {"round_id"sv, Kind::kString, &Record::round_id, nullptr, nullptr},
    {"game_id"sv, Kind::kString, &Record::game_id, nullptr, nullptr},
    {"time_ms"sv, Kind::kInt, nullptr, &Record::time_ms, nullptr},
    {"instance"sv, Kind::kString, &Record::instance, nullptr, nullptr},
    {"uid"sv, Kind::kString, &Record::uid, nullptr, nullptr},
    {"gt"sv, Kind::kString, &Record::gt, nullptr, nullptr},
    {"spin_type"sv, Kind::kInt, nullptr, &Record::spin_type, nullptr},
    {"bet"sv, Kind::kAmount, nullptr, nullptr, &Record::bet_nano},
    {"cost"sv, Kind::kAmount, nullptr, nullptr, &Record::cost_nano},
    {"win"sv, Kind::kAmount, nullptr, nullptr, &Record::win_nano},
    {"credit_before"sv, Kind::kAmount, nullptr, nullptr, &Record::credit_before_nano},
    {"credit_after"sv, Kind::kAmount, nullptr, nullptr, &Record::credit_after_nano},
    {"cards"sv, Kind::kString, &Record::cards, nullptr, nullptr},
    {"free_left"sv, Kind::kInt, nullptr, &Record::free_left, nullptr},
    {"files_sha256"sv, Kind::kString, &Record::files_sha256, nullptr, nullptr},
    {"prev_sha256"sv, Kind::kString, &Record::prev_sha256, nullptr, nullptr},
    {"market"sv, Kind::kString, &Record::market, nullptr, nullptr},
};
// Members a record may leave out: the market is written only for a step of a market.
constexpr std::string_view kOptional = "market"sv;
constexpr size_t kMemberCount = sizeof kMembers / sizeof kMembers[0];

bool ReadValue(Reader& r, const Member& m, Record& out) {
  switch (m.kind) {
    case Kind::kString: return r.String(out.*m.text);
    case Kind::kInt: return r.Int(out.*m.whole);
    case Kind::kAmount: return r.Amount(out.*m.amount);
  }
  return false;
}

}  // namespace

bool ParseRecord(std::string_view line, Record& out, std::string& error) {
  Reader r{line};
  // The comma operator sets the error and then makes false the returned value.
  if (!r.Take('{')) return error = "not a JSON object", false;
  bool seen[kMemberCount] = {};
  std::string name;
  size_t count = 0;
  while (!r.Peek('}')) {
    // A line cut short after a member fails here, as it has neither brace nor comma. A trailing
    // comma passes, but the brace after it is then refused as a member name.
    if (count > 0 && !r.Take(',')) return error = "malformed JSON after a member", false;
    if (!r.String(name) || !r.Take(':')) return error = "malformed member name", false;
    size_t k = 0;
    while (k < kMemberCount && kMembers[k].name != name) ++k;
    if (k == kMemberCount) return error = "unknown member \"" + name + "\"", false;
    // Without this a second value would silently replace the first.
    if (seen[k]) return error = "member " + name + " twice", false;
    if (!ReadValue(r, kMembers[k], out)) return error = "bad value of " + name, false;
    seen[k] = true;
    ++count;
  }
  // The loop ended because Peek saw this brace, so the result needs no check.
  r.Take('}');
  r.Blanks();
  if (r.i != line.size()) return error = "text after the JSON object", false;
  for (size_t k = 0; k < kMemberCount; ++k) {
    // An absent market leaves its field untouched, so pass a fresh Record for each line.
    if (!seen[k] && kMembers[k].name != kOptional) {
      return error = "member " + std::string(kMembers[k].name) + " missing", false;
    }
  }
  return true;
}

bool ParseBoard(std::string_view text, engine::Board& board, std::string& error) {
  Reader r{text};
  // Set ahead for the plain false returns below; the range check replaces it and success clears
  // it.
  error = "cards are not a board of 5 reels of 3 symbols";
  if (!r.Take('[')) return false;
  for (size_t x = 0; x < engine::kReels; ++x) {
    if ((x > 0 && !r.Take(',')) || !r.Take('[')) return false;
    for (size_t y = 0; y < engine::kRows; ++y) {
      // Text order is reel by reel: in [[1,2,3],[4,5,6], and so on, the 4 lands in board[1][0].
      if ((y > 0 && !r.Take(',')) || !r.Int(board[x][y])) return false;
      if (board[x][y] < 1 || board[x][y] > 15) return error = "cards hold a symbol outside 1 to 15", false;
    }
    if (!r.Take(']')) return false;
  }
  if (!r.Take(']')) return false;
  r.Blanks();
  if (r.i != text.size()) return false;
  error.clear();
  return true;
}

}  // namespace korvu::audit
