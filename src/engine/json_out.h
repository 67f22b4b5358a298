#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace korvu::engine {

// Writes a number the way the documents do, at `p`, which has room for 32 bytes; returns
// the end. Integers 0 to 9, most numbers of a document, take the short way.
inline char* WriteInt(char* p, int64_t v) {
  if (v >= 0 && v < 10) {
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  return std::to_chars(p, p + 32, v).ptr;  // 32 bytes hold any int64
}

// A float in the shortest text that reads back exactly (see AppendFloat in documents.h).
inline char* WriteFloat(char* p, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  // Whole amounts 0 to 9 (no win, a multiplier of 1) print as their digit; not -0.
  if (v >= 0 && v <= 9 && v == static_cast<double>(static_cast<int>(v)) && !std::signbit(v)) {
    *p = static_cast<char>('0' + static_cast<int>(v));
    return p + 1;
  }
  // 32 bytes always hold the shortest general form of a double.
  return std::to_chars(p, p + 32, v, std::chars_format::general).ptr;
}

// Appends JSON text to a string, checking for room once per piece rather than once per
// character run: the string is grown ahead into a window that pieces fill through a
// pointer, and cut back to what was written when the writer goes. A string reused from one
// document to the next keeps its room, so steady-state writing allocates nothing. The window
// is the expected size (doubling when outgrown), not the whole capacity: opening it fills
// it with zeros, and a reused string's capacity is the largest document it ever held.
//
// While a writer is alive the string holds unwritten bytes past the text: read it only
// after the writer has gone.
class JsonOut {
 public:
  // Room every piece may take: a literal (at most kMaxLiteral bytes) or a number (at most 32).
  static constexpr size_t kPiece = 64;
  static constexpr size_t kMaxLiteral = 48;

  // `expected` is a hint of the bytes to come, reserved at once.
  explicit JsonOut(std::string& out, size_t expected = 0)
      : out_(out), window_(std::max(expected, 4 * kPiece)) {
    const size_t used = out.size();
    if (expected > 0 && out.capacity() < used + expected) out.reserve(used + expected);
    Grow(used);
  }
  ~JsonOut() { out_.resize(Used()); }
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;

  template <size_t N>
  void Lit(const char (&text)[N]) {
    static_assert(N - 1 <= kMaxLiteral, "a literal piece is at most kMaxLiteral bytes");
    Room();
    std::memcpy(p_, text, N - 1);
    p_ += N - 1;
  }
  void Char(char c) {
    Room();
    *p_++ = c;
  }
  void Int(int64_t v) {
    Room();
    p_ = WriteInt(p_, v);
  }
  void Float(double v) {
    Room();
    p_ = WriteFloat(p_, v);
  }
  void Bool(bool v) {
    if (v) {
      Lit("true");
    } else {
      Lit("false");
    }
  }

 private:
  size_t Used() const { return static_cast<size_t>(p_ - out_.data()); }

  void Room() {
    if (static_cast<size_t>(end_ - p_) < kPiece) Grow(Used());
  }

  // Opens a window of at least a few pieces beyond `used`; a writer that outgrows its window
  // gets one as large as what it has written, so the zeros filled stay in proportion.
  void Grow(size_t used) {
    if (p_ != nullptr) window_ = std::max(window_, used);
    out_.resize(used + window_);
    p_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  size_t window_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace korvu::engine
