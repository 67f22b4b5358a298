/*
 * Formats the arguments of a log call into text, either by a printf-style format or by simple
 * joining. Sprintf walks the format, reads each directive and hands it the next argument; numbers
 * under numeric verbs go on to snprintf, while other values take their default text and are padded
 * here. Client text is written through AppendValue, which escapes and cuts it whatever the verb.
 * Mistakes in a format leave a marker in the output instead of raising an error.
 */
#include "log/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace korvu::log {
namespace {

// Shortest text that reads back as the same double, with an exponent only for very
// large or small magnitudes (exponent below -4 or at least 21), as %v prints numbers.
void AppendShortestFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Zero is set apart because its logarithm is minus infinity, which has no int value. For 0.00002
  // the logarithm is about -4.7, the floor is -5, and the text becomes 2e-05.
  int exp10 = f == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::fabs(f))));
  auto fmt = (exp10 < -4 || exp10 >= 21) ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof(buf), f, fmt);
  out.append(buf, r.ptr);
}

void AppendPadded(std::string& out, std::string_view s, int width, bool left) {
  // An absent width of -1 gives a negative pad, so nothing is added, and text longer than the
  // width is kept whole. The width counts bytes, not characters.
  int pad = width - static_cast<int>(s.size());
  if (pad > 0 && !left) out.append(static_cast<size_t>(pad), ' ');
  out.append(s);
  if (pad > 0 && left) out.append(static_cast<size_t>(pad), ' ');
}

double AsDouble(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::kInt: return static_cast<double>(a.i);
    case Arg::Kind::kUint: return static_cast<double>(a.u);
    case Arg::Kind::kFloat: return a.f;
    case Arg::Kind::kBool: return a.b ? 1 : 0;
    case Arg::Kind::kString:
    case Arg::Kind::kClient: return 0;
  }
  return 0;
}

// Formats one numeric verb through snprintf with the caller's flags, width and precision.
void AppendNumber(std::string& out, std::string_view flags, int width, int prec, char verb,
                  const Arg& a) {
  std::string conversion = "%";
  conversion.append(flags);
  if (width >= 0) conversion += std::to_string(width);
  if (prec >= 0) conversion += "." + std::to_string(prec);
  char buf[512];
  int n = 0;
  if (verb == 'd' || verb == 'x' || verb == 'X') {
    if (a.kind == Arg::Kind::kUint) {
      conversion += "ll";
      conversion += verb == 'd' ? 'u' : verb;
      n = std::snprintf(buf, sizeof(buf), conversion.c_str(), static_cast<unsigned long long>(a.u));
    } else if (a.kind == Arg::Kind::kInt || a.kind == Arg::Kind::kBool) {
      conversion += "ll";
      conversion += verb;
      long long v = a.kind == Arg::Kind::kInt ? a.i : (a.b ? 1 : 0);
      n = std::snprintf(buf, sizeof(buf), conversion.c_str(), v);
    } else {
      // A float or text under an integer verb keeps its default form, so 2.5 under %d prints 2.5.
      std::string s;
      AppendValue(s, a);
      AppendPadded(out, s, width, flags.find('-') != std::string_view::npos);
      return;
    }
  } else {
    const double v = AsDouble(a);
    if (!std::isfinite(v)) {
      // Spelled as %v spells them, whatever the verb.
      std::string s;
      AppendShortestFloat(s, v);
      AppendPadded(out, s, width, flags.find('-') != std::string_view::npos);
      return;
    }
    conversion += verb;
    n = std::snprintf(buf, sizeof(buf), conversion.c_str(), v);
  }
  // snprintf returns the length the full text would have had, which can exceed the buffer: 1e308
  // under %.256f needs 566 bytes, so only the 511 that were written are taken.
  if (n > 0) out.append(buf, static_cast<size_t>(std::min<int>(n, sizeof(buf) - 1)));
}

bool IsText(const Arg& a) { return a.kind == Arg::Kind::kString || a.kind == Arg::Kind::kClient; }

// The length of the valid UTF-8 sequence at the start of `v`, or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF included).
size_t Utf8Sequence(std::string_view v) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(v[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    // After 0xe0 a second byte below 0xa0 would be overlong, and after 0xed one above 0x9f would
    // make a surrogate.
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // The size is tested first, so a sequence broken off at the end of the text is refused without
  // reading past it.
  if (v.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  }
  return n;
}

// The escaped form of the character at the start of `v` into `piece`; returns the bytes
// of `v` it stands for.
size_t EscapeOne(std::string_view v, char (&piece)[8], size_t& piece_len) {
  static constexpr char kHex[] = "0123456789abcdef";
  const unsigned char c = static_cast<unsigned char>(v[0]);
  const auto hex = [&](const char* prefix, unsigned value) {
    piece_len = 0;
    for (const char* p = prefix; *p != 0; ++p) piece[piece_len++] = *p;
    piece[piece_len++] = kHex[(value >> 4) & 15];
    piece[piece_len++] = kHex[value & 15];
  };
  // Doubled so that a client sending a backslash and an n cannot pass it off as an escaped line
  // feed.
  if (c == '\\') {
    piece[0] = piece[1] = '\\';
    piece_len = 2;
    return 1;
  }
  if (c >= 0x20 && c < 0x7f) {
    piece[0] = static_cast<char>(c);
    piece_len = 1;
    return 1;
  }
  if (c == '\n' || c == '\r' || c == '\t') {
    piece[0] = '\\';
    piece[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    piece_len = 2;
    return 1;
  }
  const size_t n = c >= 0x80 ? Utf8Sequence(v) : 0;
  if (n == 0) {
    // Only this one byte is consumed, so a valid character right after a bad byte is still
    // recognised.
    hex("\\x", c);
    return 1;
  }
  if (n == 2 && c == 0xc2 && static_cast<unsigned char>(v[1]) < 0xa0) {
    hex("\\u00", static_cast<unsigned char>(v[1]));  // a C1 control: 0x9b starts a terminal command
    return 2;
  }
  for (size_t i = 0; i < n; ++i) piece[i] = v[i];
  piece_len = n;
  return n;
}

}  // namespace

void AppendClientText(std::string& out, std::string_view v) {
  size_t written = 0;
  size_t i = 0;
  while (i < v.size()) {
    // A run of plain printable characters, nearly every client text, goes in one piece.
    size_t run = i;
    // The count written never passes the limit, so the subtraction cannot wrap. Once the limit is
    // reached the run is empty and the next piece ends the loop.
    const size_t run_end = std::min(v.size(), i + (kMaxClientBytes - written));
    while (run < run_end && v[run] >= 0x20 && v[run] < 0x7f && v[run] != '\\') ++run;
    if (run > i) {
      out.append(v.data() + i, run - i);
      written += run - i;
      i = run;
      continue;
    }
    char piece[8];
    size_t piece_len = 0;
    const size_t used = EscapeOne(v.substr(i), piece, piece_len);
    // A piece goes in whole or not at all: with 253 bytes written, the four of \x1b do not fit, so
    // no half escape is left.
    if (written + piece_len > kMaxClientBytes) break;
    out.append(piece, piece_len);
    written += piece_len;
    i += used;
  }
  // Input is left over only after a cut, so 256 plain characters carry no mark while 257 do.
  if (i < v.size()) {
    out += "...(cut, ";
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof(buf), v.size()).ptr);
    out += " bytes)";
  }
}

void AppendValue(std::string& out, const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::kString: out.append(a.s); return;
    case Arg::Kind::kClient: AppendClientText(out, a.s); return;
    case Arg::Kind::kInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof(buf), a.i);
      out.append(buf, r.ptr);
      return;
    }
    case Arg::Kind::kUint: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof(buf), a.u);
      out.append(buf, r.ptr);
      return;
    }
    case Arg::Kind::kFloat: AppendShortestFloat(out, a.f); return;
    case Arg::Kind::kBool: out += a.b ? "true" : "false"; return;
  }
}

namespace {

// One verb with its flags, width and precision (-1 when absent).
struct Directive {
  std::string_view flags;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Reads a verb's flags, width, precision and letter from format[i] on, past the '%'.
// Returns false when the text ends before the letter.
bool ParseDirective(std::string_view format, size_t& i, Directive& d) {
  const size_t flags_start = i;
  // A leading zero counts as a flag, so %08d splits into the flag 0 and the width 8.
  while (i < format.size() && (format[i] == '-' || format[i] == '+' || format[i] == '#' ||
                               format[i] == ' ' || format[i] == '0')) {
    ++i;
  }
  d.flags = format.substr(flags_start, i - flags_start);
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    d.width = (d.width < 0 ? 0 : d.width) * 10 + (format[i] - '0');
    // Capped after each digit, so a long run cannot overflow the int: 999 becomes 256, and a
    // further 9 makes 2569, then 256 again.
    if (d.width > 256) d.width = 256;
    ++i;
  }
  if (i < format.size() && format[i] == '.') {
    ++i;
    d.prec = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      d.prec = d.prec * 10 + (format[i] - '0');
      if (d.prec > 256) d.prec = 256;
      ++i;
    }
  }
  if (i >= format.size()) return false;
  d.verb = format[i++];
  return true;
}

// The text of a string argument as %x / %X write it: two hex digits per byte.
std::string HexText(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char ch : v) {
    s += kHex[ch >> 4];
    s += kHex[ch & 15];
  }
  return s;
}

// Writes one argument under its verb.
void AppendVerb(std::string& out, const Directive& d, const Arg& a) {
  const bool left = d.flags.find('-') != std::string_view::npos;
  const int width = d.width;
  switch (d.verb) {
    case 'v':
    case 's': {
      std::string s;
      AppendValue(s, a);
      const size_t prec = static_cast<size_t>(d.prec);
      // The sign test guards the cast above, where an absent -1 becomes a huge number. Precision
      // cuts plain strings, by bytes; other kinds ignore it here.
      if (d.prec >= 0 && a.kind == Arg::Kind::kString && prec < s.size()) s.resize(prec);
      AppendPadded(out, s, width, left);
      return;
    }
    case 'q': {
      std::string s = "\"";
      AppendValue(s, a);
      s += '"';
      AppendPadded(out, s, width, left);
      return;
    }
    case 'd':
    case 'x':
    case 'X':
      // Only plain strings become hex digits; client text goes on to AppendNumber and comes out
      // escaped.
      if (a.kind == Arg::Kind::kString && d.verb != 'd') {
        return AppendPadded(out, HexText(a.s), width, left);
      }
      return AppendNumber(out, d.flags, width, d.prec, d.verb, a);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (a.kind == Arg::Kind::kString || a.kind == Arg::Kind::kClient) {
        std::string s;
        AppendValue(s, a);
        return AppendPadded(out, s, width, left);
      }
      return AppendNumber(out, d.flags, width, d.prec, d.verb, a);
    case 't':
      return AppendPadded(out, a.kind == Arg::Kind::kBool ? (a.b ? "true" : "false") : "%!t",
                          width, left);
    // An unknown verb still uses up its argument and shows both: 5 under %z gives %!z(5).
    default:
      out += "%!";
      out += d.verb;
      out += '(';
      AppendValue(out, a);
      out += ')';
      return;
  }
}

}  // namespace

void Sprintf(std::string& out, std::string_view format, std::span<const Arg> args) {
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i < format.size() && format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Directive d;
    // The break still leads to the check for unused arguments, so the format 50% with the argument
    // 7 gives 50%!(NOVERB)%!(EXTRA 7).
    if (!ParseDirective(format, i, d)) {
      out += "%!(NOVERB)";
      break;
    }
    // The directive has already been read past, so the walk goes on with the text after it.
    if (next >= args.size()) {
      out += "%!";
      out += d.verb;
      out += "(MISSING)";
      continue;
    }
    AppendVerb(out, d, args[next++]);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      AppendValue(out, args[k]);
    }
    out += ')';
  }
}

void Sprint(std::string& out, std::span<const Arg> args) {
  for (size_t k = 0; k < args.size(); ++k) {
    // With a as the only text, the arguments 1, 2, a, 3 join to 1 2a3.
    if (k > 0 && !IsText(args[k]) && !IsText(args[k - 1])) {
      out += ' ';
    }
    AppendValue(out, args[k]);
  }
}

}  // namespace korvu::log
