#pragma once

#include <cstddef>
#include <string_view>

namespace google::protobuf {
class Descriptor;
}

namespace korvu::http {

// The most fields a request body may hold, counted through every nested message its type
// knows. Real requests hold a handful; a body of a megabyte could otherwise hold half a
// million empty fields, each of which decoding keeps as an element of its own.
inline constexpr size_t kMaxRequestFields = 1024;

// Whether `body` is protobuf wire format of at most `budget` fields, counting the fields
// of the nested messages that `type` declares (unknown fields are kept as bytes by
// decoding, so only their tag counts). Reads the body without allocating. A body that is
// not wire format is left for the decoder to refuse.
bool WithinFieldBudget(std::string_view body, const google::protobuf::Descriptor* type,
                       size_t budget = kMaxRequestFields);

}  // namespace korvu::http
