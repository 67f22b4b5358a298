// Reading the round document: a strict pull reader over the text. Every Read* returns false
// at a fault and leaves its description in `error`; the callers then stop at once, so
// whatever was stored before the fault stays stored.
#include <charconv>
#include <string>
#include <type_traits>

#include "engine/documents.h"

namespace korvu::engine {

namespace {

// SkipValue recurses once per nesting level, so this bounds the stack a text can use up. Depth 512
// still passes, 513 fails.
constexpr int kMaxSkipDepth = 512;

// A cursor over a borrowed text, which must outlive the Reader. After a fault p_ may stand in the
// middle of a token, so reading must not go on.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  const std::string& error() const { return error_; }

  // Returns false so that callers can write return Fail(...). Only the first description is kept,
  // so an outer reader that fails too cannot hide the cause. In {"Idx":x} the missing number is
  // reported at offset 7.
  bool Fail(std::string_view what) {
    if (error_.empty()) {
      error_ = std::string(what) + " at offset " + std::to_string(p_ - begin_);
    }
    return false;
  }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }

  // Consumes a null if one comes next.
  bool TakeNull() {
    SkipSpace();
    // The length is tested first, so the comparison stays inside the text. What follows the word
    // is left to the next reader: in nullx the x is the fault.
    if (end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
      p_ += 4;
      return true;
    }
    // No fault is recorded and only space was passed, so the caller can try another kind of value
    // at the same place.
    return false;
  }

  bool ReadBool(bool& out) {
    SkipSpace();
    if (end_ - p_ >= 4 && std::string_view(p_, 4) == "true") {
      p_ += 4;
      out = true;
      return true;
    }
    if (end_ - p_ >= 5 && std::string_view(p_, 5) == "false") {
      p_ += 5;
      out = false;
      return true;
    }
    return Fail("expected true or false");
  }

  // Scans a JSON number; `integral` tells whether it had neither fraction nor exponent.
  bool ScanNumber(std::string_view& token, bool& integral) {
    SkipSpace();
    const char* start = p_;
    // The scan runs on q and leaves p_ at the number, so faults here and in ReadInt and ReadFloat
    // are reported at its start. Those two move p_ once the value is converted.
    const char* q = p_;
    integral = true;
    if (q < end_ && *q == '-') ++q;
    if (q >= end_ || *q < '0' || *q > '9') return Fail("expected a number");
    // A leading zero must be the only digit before a fraction or exponent: 0.5 and -0 pass, 01
    // fails.
    if (*q == '0') {
      ++q;
      if (q < end_ && *q >= '0' && *q <= '9') return Fail("malformed number (leading zero)");
    } else {
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    }
    if (q < end_ && *q == '.') {
      integral = false;
      ++q;
      if (q >= end_ || *q < '0' || *q > '9') return Fail("malformed number");
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      integral = false;
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      // At least one digit is required, so 1e and 1e+ fail, as 1. does above.
      if (q >= end_ || *q < '0' || *q > '9') return Fail("malformed number");
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    }
    token = std::string_view(start, static_cast<size_t>(q - start));
    return true;
  }

  // Judges the spelling, not the value: 5 is taken, 5.0 and 5e0 are refused. A value beyond int64,
  // such as 9223372036854775808, is a fault and leaves out unchanged.
  bool ReadInt(int64_t& out) {
    std::string_view token;
    bool integral = false;
    if (!ScanNumber(token, integral)) return false;
    if (!integral) return Fail("expected an integer, got " + std::string(token));
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || ptr != token.data() + token.size()) {
      return Fail("integer " + std::string(token) + " is out of range");
    }
    p_ += token.size();
    out = v;
    return true;
  }

  // Takes whole numbers too, so 5 reads as 5.0. A number too large for a double, such as 1e999, is
  // a fault and does not become infinity.
  bool ReadFloat(double& out) {
    std::string_view token;
    bool integral = false;
    if (!ScanNumber(token, integral)) return false;
    double v = 0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || ptr != token.data() + token.size()) {
      return Fail("number " + std::string(token) + " is out of range");
    }
    p_ += token.size();
    out = v;
    return true;
  }

  // Reads a string with its escapes decoded.
  bool ReadString(std::string& out) {
    SkipSpace();
    if (p_ >= end_ || *p_ != '"') return Fail("expected a string");
    ++p_;
    // ReadObject and SkipValue pass the same string for one name after another, so the previous
    // name has to be removed.
    out.clear();
    while (true) {
      // Plain characters are copied a run at a time: member names and most texts have no
      // escapes at all.
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      // Bytes from 0x80 up belong to a run and are copied with no check of the UTF-8. The cast to
      // unsigned char keeps them from passing for control characters where char is signed.
      out.append(run, p_);
      if (p_ >= end_) return Fail("unterminated string");
      const char c = *p_++;
      if (c == '"') return true;
      // After this test only a backslash is left. A raw tab or newline inside a string is a fault;
      // it has to be written as an escape.
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in string");
      // ReadEscape takes a character without testing the bound, so one must be there.
      if (p_ >= end_) return Fail("unterminated string");
      if (!ReadEscape(out)) return false;
    }
  }

  // Decodes the escape after a backslash into `out`.
  bool ReadEscape(std::string& out) {
    const char e = *p_++;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return ReadUnicodeEscape(out);
      default:
        return Fail("invalid escape in string");
    }
  }

  // Decodes \uXXXX (its letters already read), with the low half of a surrogate pair.
  bool ReadUnicodeEscape(std::string& out) {
    uint32_t cp = 0;
    if (!ReadHex4(cp)) return false;
    // The partner needs six more characters: a backslash, u and four digits. A high half without
    // them falls to the next branch and counts as lone.
    if (cp >= 0xD800 && cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
      const char* save = p_;
      p_ += 2;
      uint32_t low = 0;
      if (!ReadHex4(low)) return false;
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else {
        p_ = save;
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;  // a lone surrogate reads as the replacement character
    }
    AppendUtf8(out, cp);
    return true;
  }

  bool BeginObject() {
    SkipSpace();
    if (p_ >= end_ || *p_ != '{') return Fail("expected an object");
    ++p_;
    return true;
  }

  // Reads the next member name and its colon. Returns false with `done` set at the end
  // of the object, or false at a fault.
  bool NextMember(std::string& name, bool& first, bool& done) {
    SkipSpace();
    done = false;
    if (p_ >= end_) return Fail("unexpected end of text in object");
    if (*p_ == '}') {
      ++p_;
      // False stands for both the end and a fault, and done tells them apart; that is why the
      // callers finish their loops with return done.
      done = true;
      return false;
    }
    if (!first) {
      if (*p_ != ',') return Fail("expected , or } in object");
      ++p_;
    }
    first = false;
    // A comma must be followed by a name, so {"a":1,} fails here at the closing brace.
    if (!ReadString(name)) return false;
    SkipSpace();
    if (p_ >= end_ || *p_ != ':') return Fail("expected : after member name");
    ++p_;
    return true;
  }

  bool BeginArray() {
    SkipSpace();
    if (p_ >= end_ || *p_ != '[') return Fail("expected an array");
    ++p_;
    return true;
  }

  // Moves to the next element. Returns false with `done` set at the end of the array.
  bool NextElement(bool& first, bool& done) {
    SkipSpace();
    done = false;
    if (p_ >= end_) return Fail("unexpected end of text in array");
    if (*p_ == ']') {
      ++p_;
      done = true;
      return false;
    }
    // The caller's loop owns first, which starts true. A comma before the closing bracket is
    // caught by the element reader, which finds no value in [1,].
    if (!first) {
      if (*p_ != ',') return Fail("expected , or ] in array");
      ++p_;
    }
    first = false;
    return true;
  }

  // Skips one value of any kind, checking that it is well formed.
  bool SkipValue(int depth = 0) {
    // Skipped values pass the same checks as read ones, so a malformed value or an out of range
    // number under an unknown name still fails the document.
    if (depth > kMaxSkipDepth) return Fail("nesting too deep");
    SkipSpace();
    if (p_ >= end_) return Fail("unexpected end of text");
    switch (*p_) {
      case '{': {
        BeginObject();
        std::string name;
        bool first = true, done = false;
        while (NextMember(name, first, done)) {
          if (!SkipValue(depth + 1)) return false;
        }
        return done;
      }
      case '[': {
        BeginArray();
        bool first = true, done = false;
        while (NextElement(first, done)) {
          if (!SkipValue(depth + 1)) return false;
        }
        return done;
      }
      case '"': {
        std::string ignored;
        return ReadString(ignored);
      }
      case 't':
      case 'f': {
        bool ignored = false;
        return ReadBool(ignored);
      }
      case 'n':
        if (TakeNull()) return true;
        return Fail("invalid literal");
      // Anything else is tried as a number, so a stray character is reported as a missing number.
      default: {
        double ignored = 0;
        return ReadFloat(ignored);
      }
    }
  }

 private:
  bool ReadHex4(uint32_t& out) {
    // One test covers the four reads below. Each digit moves the earlier ones up four bits: 00e9
    // goes 0, 0, 0xe, 0xe9.
    if (end_ - p_ < 4) return Fail("short \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = *p_++;
      out <<= 4;
      if (h >= '0' && h <= '9')
        out |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        out |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        out |= static_cast<uint32_t>(h - 'A' + 10);
      else
        return Fail("invalid \\u escape");
    }
    return true;
  }

  // Splits the code point into six-bit groups behind a lead byte that tells the length: 0xE9
  // becomes C3 A9, from 0xC0 | 3 and 0x80 | 0x29. Surrogates are not checked here, so the caller
  // replaces them first.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  const char* p_;
  // Needed only for the offset in Fail.
  const char* begin_;
  const char* end_;
  // Empty as long as no fault was found, which UnmarshalJSON returns as its sign of success.
  std::string error_;
};

// Field readers. Each is called after a member's colon; a null value keeps the field.
bool ReadField(Reader& r, int64_t& out) { return r.TakeNull() || r.ReadInt(out); }
bool ReadField(Reader& r, double& out) { return r.TakeNull() || r.ReadFloat(out); }
bool ReadField(Reader& r, bool& out) { return r.TakeNull() || r.ReadBool(out); }
// Declared ahead because the list templates call these by element type, while the records
// themselves hold lists.
bool ReadRecord(Reader& r, CardPos& out);
bool ReadRecord(Reader& r, StickyWildInfo& out);
bool ReadRecord(Reader& r, WinCombo& out);
bool ReadRecord(Reader& r, ImagesItem& out);

// An element of a list: the rules for a null differ by the element's kind.
bool ReadElement(Reader& r, int64_t& out) {
  // A plain integer element has no absent form, so null is a fault here, although null for an
  // integer field just keeps the field.
  if (r.TakeNull()) return r.Fail("null in a list of integers");
  return r.ReadInt(out);
}
template <typename T>
bool ReadElement(Reader& r, T& out) {  // records: a null is a record of zeros
  out = T{};
  if (r.TakeNull()) return true;
  return ReadRecord(r, out);
}
template <typename T>
bool ReadElement(Reader& r, std::optional<T>& out);

// A list: the field becomes a new list holding the elements read so far.
template <typename T>
bool ReadList(Reader& r, std::optional<std::vector<T>>& out) {
  // Null leaves the field as it was; it does not turn a present list into an absent one.
  if (r.TakeNull()) return true;
  if (!r.BeginArray()) return false;
  // Replaces an earlier list, so with two equal names the later list wins whole and the two are
  // not joined. The text [] ends as a present, empty list.
  out.emplace();
  bool first = true, done = false;
  while (r.NextElement(first, done)) {
    // The element is added before it is read, so the part read before a fault is kept. For
    // integers this leaves a trailing 0: [1,x] stops with 1, 0.
    out->emplace_back();
    if (!ReadElement(r, out->back())) return false;
  }
  return done;
}

// Absent references and inner lists: a null element is absent.
template <typename T>
bool ReadElement(Reader& r, std::optional<T>& out) {
  out.reset();
  if (r.TakeNull()) return true;
  // Decided at compile time, because a vector has no ReadRecord. Inner lists go back to ReadList,
  // so [[1,2],null] gives one present list and one absent.
  if constexpr (std::is_same_v<T, ImagesItem>) {
    out.emplace();
    return ReadRecord(r, *out);
  } else {
    return ReadList(r, out);
  }
}

// Gives lists the same function name as plain fields, so the record readers select the right code
// by the field's type alone.
template <typename T>
bool ReadField(Reader& r, std::optional<std::vector<T>>& out) {
  return ReadList(r, out);
}

// Runs `member(name)` for each member of an object; `member` reads the value (or
// returns Skip) and returns false at a fault.
template <typename MemberFn>
bool ReadObject(Reader& r, MemberFn member) {
  if (!r.BeginObject()) return false;
  std::string name;
  bool first = true, done = false;
  while (r.NextMember(name, first, done)) {
    if (!member(name)) return false;
  }
  return done;
}

// In this and the other record readers a new field needs its own line, or its member is skipped in
// silence. Fields not named in the text are not touched.
bool ReadRecord(Reader& r, CardPos& out) {
  return ReadObject(r, [&](const std::string& name) {
    if (name == std::string_view("x")) return ReadField(r, out.X);
    if (name == std::string_view("y")) return ReadField(r, out.Y);
    return r.SkipValue();
  });
}

bool ReadRecord(Reader& r, StickyWildInfo& out) {
  return ReadObject(r, [&](const std::string& name) {
    if (name == std::string_view("cardValue")) return ReadField(r, out.CardValue);
    if (name == std::string_view("x")) return ReadField(r, out.X);
    if (name == std::string_view("y")) return ReadField(r, out.Y);
    return r.SkipValue();
  });
}

bool ReadRecord(Reader& r, WinCombo& out) {
  return ReadObject(r, [&](const std::string& name) {
    if (name == std::string_view("winPos")) return ReadField(r, out.WinPos);
    if (name == std::string_view("line")) return ReadField(r, out.Line);
    if (name == std::string_view("winGold")) return ReadField(r, out.WinGold);
    if (name == std::string_view("mul")) return ReadField(r, out.Mul);
    if (name == std::string_view("count")) return ReadField(r, out.Count);
    return r.SkipValue();
  });
}

bool ReadRecord(Reader& r, ImagesItem& out) {
  return ReadObject(r, [&](const std::string& name) {
    if (name == std::string_view("cards")) return ReadField(r, out.Cards);
    if (name == std::string_view("winGold")) return ReadField(r, out.WinGold);
    if (name == std::string_view("tumbleWinGold")) return ReadField(r, out.TumbleWinGold);
    if (name == std::string_view("freeGold")) return ReadField(r, out.FreeGold);
    if (name == std::string_view("freeSpins")) return ReadField(r, out.FreeSpins);
    if (name == std::string_view("gainedFreeSpins")) return ReadField(r, out.GainedFreeSpins);
    if (name == std::string_view("wonFreeSpins")) return ReadField(r, out.WonFreeSpins);
    if (name == std::string_view("winCards")) return ReadField(r, out.WinCards);
    if (name == std::string_view("mul")) return ReadField(r, out.Mul);
    if (name == std::string_view("freeMul")) return ReadField(r, out.FreeMul);
    if (name == std::string_view("totalWinGold")) return ReadField(r, out.TotalWinGold);
    if (name == std::string_view("winCombo")) return ReadField(r, out.WinCombo);
    if (name == std::string_view("maxWin")) return ReadField(r, out.MaxWin);
    if (name == std::string_view("freeSpinsSeq")) return ReadField(r, out.FreeSpinsSeq);
    if (name == std::string_view("isFree")) return ReadField(r, out.IsFree);
    return r.SkipValue();
  });
}

// Case matters, and the names mix both styles: scatterNum is read, while ScatterNum would be
// skipped as unknown.
bool ReadRecord(Reader& r, CustomData& out) {
  return ReadObject(r, [&](const std::string& name) {
    if (name == std::string_view("Tw")) return ReadField(r, out.Tw);
    if (name == std::string_view("Sstw")) return ReadField(r, out.Sstw);
    if (name == std::string_view("Fsci")) return ReadField(r, out.Fsci);
    if (name == std::string_view("Fsmi")) return ReadField(r, out.Fsmi);
    if (name == std::string_view("SpinImage")) return ReadField(r, out.SpinImage);
    if (name == std::string_view("scatterNum")) return ReadField(r, out.ScatterNum);
    if (name == std::string_view("HitRateType")) return ReadField(r, out.HitRateType);
    if (name == std::string_view("FreeTimeType")) return ReadField(r, out.FreeTimeType);
    if (name == std::string_view("NewTypeNum")) return ReadField(r, out.NewTypeNum);
    if (name == std::string_view("AxleIndex")) return ReadField(r, out.AxleIndex);
    if (name == std::string_view("stickyWilds")) return ReadField(r, out.StickyWilds);
    if (name == std::string_view("totalWin")) return ReadField(r, out.TotalWin);
    if (name == std::string_view("Idx")) return ReadField(r, out.Idx);
    return r.SkipValue();
  });
}

}  // namespace

// The record is filled in place without being cleared, so members missing from the text keep their
// earlier values. Pass a fresh record to get the defaults.
std::string CustomData::UnmarshalJSON(std::string_view data) {
  Reader r(data);
  if (r.TakeNull()) {
    if (!r.AtEnd()) r.Fail("unexpected text after the document");
    return r.error();
  }
  // Callers take an empty text for success, so a failed read must return some words even if no
  // description was recorded.
  if (!ReadRecord(r, *this)) return r.error().empty() ? "malformed document" : r.error();
  // This is found only after the record has been filled, so the fields are already changed when
  // the fault is returned.
  if (!r.AtEnd()) r.Fail("unexpected text after the document");
  return r.error();
}

}  // namespace korvu::engine
