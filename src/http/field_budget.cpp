/*
 * Counts the fields of a protobuf body straight from its wire bytes, before any decoding. Count
 * passes one counter by reference down through the nested messages, so that fields at every depth
 * draw on the same budget. A malformed nested message ends only its own level; the level above
 * goes on counting.
 */
#include "http/field_budget.h"

#include <google/protobuf/descriptor.h>

#include <cstdint>

namespace korvu::http {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Bounds the recursion of Count: a message nested deeper is refused even with budget left.
constexpr int kMaxDepth = 16;

// Seven bits per byte, lowest first: 0x85 0x02 gives 5 + (2 << 7) = 261. False when the input
// ends, or ten bytes pass, without a last byte.
bool ReadVarint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

bool Skip(std::string_view& in, size_t n) {
  if (in.size() < n) return false;
  in.remove_prefix(n);
  return true;
}

// Counts the fields of `in` against `left`; false when the budget runs out. Malformed
// input ends the count early with true: the decoder refuses it anyway.
bool Count(std::string_view in, const Descriptor* type, size_t& left, int depth) {
  while (!in.empty()) {
    if (left == 0) return false;
    --left;
    uint64_t tag = 0;
    if (!ReadVarint(in, tag)) return true;
    uint64_t value = 0;
    switch (tag & 7) {
      case 0:
        if (!ReadVarint(in, value)) return true;
        break;
      case 1:
        if (!Skip(in, 8)) return true;
        break;
      case 5:
        if (!Skip(in, 4)) return true;
        break;
      case 2: {
        // Compared in 64 bits before the casts below, so that a huge length cannot be cut down to
        // a small one.
        if (!ReadVarint(in, value) || value > in.size()) return true;
        const std::string_view inner = in.substr(0, static_cast<size_t>(value));
        in.remove_prefix(static_cast<size_t>(value));
        const FieldDescriptor* f =
            type != nullptr && (tag >> 3) <= static_cast<uint64_t>(FieldDescriptor::kMaxNumber)
                ? type->FindFieldByNumber(static_cast<int>(tag >> 3))
                : nullptr;
        if (f != nullptr && f->type() == FieldDescriptor::TYPE_MESSAGE) {
          if (depth >= kMaxDepth) return false;
          if (!Count(inner, f->message_type(), left, depth + 1)) return false;
        }
        break;
      }
      default:
        break;  // group markers: the group's fields follow as fields of their own
    }
  }
  return true;
}

}  // namespace

bool WithinFieldBudget(std::string_view body, const Descriptor* type, size_t budget) {
  size_t left = budget;
  return Count(body, type, left, 0);
}

}  // namespace korvu::http
