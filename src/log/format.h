#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvu::log {

// A value that came from a client (a header, a body field, anything a request carries).
// Whatever the call and the verb, the logger writes it escaped and cut (AppendClientText):
// a client can neither start a line of its own, nor send a terminal escape, nor fill the
// log with one value. Wrap every such value at the call: Log().Warnf("... %s", Client(v)).
struct Client {
  std::string_view text;
  explicit Client(std::string_view v) : text(v) {}
};

// The longest a client's value is written, in bytes of the escaped form (the mark of a cut
// comes on top).
inline constexpr size_t kMaxClientBytes = 256;

// Appends `v` escaped and cut: printable ASCII as it is, a backslash doubled, the control
// bytes (C0, DEL) and the C1 controls as \n \r \t or \xHH / \u00HH, each byte of an
// invalid UTF-8 sequence as \xHH; valid UTF-8 otherwise as it is. Beyond kMaxClientBytes
// of output the rest is left out and "...(cut, N bytes)" names the value's whole length.
void AppendClientText(std::string& out, std::string_view v);

// One argument of a log call, kept by reference to the caller's value for the duration
// of the call. Strings are "strings" for the joining rule; everything else is not.
struct Arg {
  // kClient is a string for the joining rule, written through AppendClientText.
  enum class Kind : uint8_t { kString, kInt, kUint, kFloat, kBool, kClient };
  Kind kind = Kind::kString;
  std::string_view s;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
};

template <typename T>
Arg MakeArg(const T& v) {
  Arg a;
  if constexpr (std::is_same_v<T, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = Arg::Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = Arg::Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Arg::Kind::kFloat;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, Client>) {
    a.kind = Arg::Kind::kClient;
    a.s = v.text;
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    a.s = v.what();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.s = std::string_view(v);
  } else {
    static_assert(sizeof(T) == 0, "unsupported log argument type");
  }
  return a;
}

// printf-style formatting with the verbs the server uses: %s %d %f %g %e %x %q %v %+v
// and %%, with flags, width and precision. A verb without an argument prints
// "%!v(MISSING)"; arguments left over are appended as "%!(EXTRA ...)".
void Sprintf(std::string& out, std::string_view format, std::span<const Arg> args);

// Joined text: the arguments one after another, with one blank between two neighbouring
// arguments only when neither of them is a string.
void Sprint(std::string& out, std::span<const Arg> args);

// The default text form of one value (what %v prints).
void AppendValue(std::string& out, const Arg& a);

}  // namespace korvu::log
