/*
 * Feeds hand-built wire bytes to WithinFieldBudget, read as a slot::SpinReq, and checks whether
 * their number of fields is accepted. Building the bytes by hand lets a row hold unknown fields,
 * huge lists of empty elements and broken lengths.
 */
#include "http/field_budget.h"

#include <gtest/gtest.h>

#include <string>

#include "korvu_pb/slot.pb.h"

namespace korvu::http {
namespace {

// `n` copies of one encoded field.
std::string Repeat(const std::string& field, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += field;
  return out;
}

// A length-delimited field (number < 16) around `inner`, whose length fits one byte or two.
std::string Delimited(int number, const std::string& inner) {
  // The tag byte is the number shifted left by three, plus wire type 2: field 4 gives 0x22.
  std::string out(1, static_cast<char>(number << 3 | 2));
  size_t n = inner.size();
  // The length goes out as a varint, low seven bits first: 1200 becomes 0xb0 0x09.
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
  return out + inner;
}

TEST(FieldBudget, CountsFieldsThroughTheMessagesTheTypeKnows) {
  // The explicit size keeps the zero length byte, where a C string would end.
  const std::string empty_unknown("\x7a\x00", 2);  // field 15, length 0
  const std::string empty_muls("\x22\x00", 2);     // SpinReq.muls, an empty element
  // Field 4 is a known message, so the fields inside it count; field 14 is unknown, so its 5000
  // inner fields count as one.
  const struct {
    const char* name;
    std::string body;
    bool within;
  } cases[] = {
      {"empty body", "", true},
      {"a real spin", slot::SpinReq().SerializeAsString() + std::string("\x09\0\0\0\0\0\0\xf0\x3f", 9), true},
      {"as many unknown fields as allowed", Repeat(empty_unknown, kMaxRequestFields), true},
      {"one more", Repeat(empty_unknown, kMaxRequestFields + 1), false},
      {"half a million empty elements of a known list", Repeat(empty_muls, 524288), false},
      {"an element holding too many fields", Delimited(4, Repeat(empty_unknown, 600)) + Delimited(4, Repeat(empty_unknown, 600)), false},
      {"an unknown field's bytes are one field", Delimited(14, Repeat(empty_unknown, 5000)), true},
      {"a varint, fixed 64 and fixed 32", std::string("\x10\x96\x01\x09", 4) + std::string(8, '\0') + "\x1d" + std::string(4, '\0'), true},
      {"malformed: left to the decoder", std::string("\x22\x7f", 2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithinFieldBudget(c.body, slot::SpinReq::descriptor()), c.within);
  }
}

}  // namespace
}  // namespace korvu::http
