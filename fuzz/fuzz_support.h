#pragma once

// Pieces shared by the fuzz targets: a quiet process, failure reports and a byte reader
// that never runs out (missing bytes read as zeros).

#include <google/protobuf/stubs/logging.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace korvu::fuzz {

// A log writer that drops every entry. The entries are still formatted and encoded (that
// code is under test too); only the output is skipped, so that fuzzing is not slowed down
// by writing.
class DiscardWriter final : public log::Writer {
 public:
  std::string Write(std::string_view /*entry*/) override { return {}; }
};

// Installs the discarding logger (every level) and silences the protobuf library's own
// log. Call once, from LLVMFuzzerInitialize.
inline void QuietProcess() {
  std::vector<log::Sink> sinks;
  sinks.push_back(log::Sink{log::Level::kDebug, log::EncoderKind::kPlain,
                            std::make_unique<DiscardWriter>()});
  log::SetLog(std::make_unique<log::Logger>(std::move(sinks), 0));
  google::protobuf::SetLogHandler(nullptr);
}

// A broken property: prints what broke and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property broken: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

#define KORVU_FUZZ_CHECK(cond, detail)                                  \
  do {                                                                  \
    if (!(cond)) ::korvu::fuzz::Fail(#cond " (" __FILE__ ")", detail); \
  } while (0)

// Whether a text is one JSON document.
inline bool IsJson(std::string_view text) { return nlohmann::json::accept(text); }

// Reads an input from the front. Past the end every read gives zeros or empty text, so
// that a short input is still a complete case.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  uint16_t U16() {
    const uint16_t lo = Byte();
    return static_cast<uint16_t>(lo | static_cast<uint16_t>(Byte()) << 8);
  }
  uint64_t U64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(Byte()) << (8 * i);
    return v;
  }
  double Double() {
    const uint64_t bits = U64();
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
  }
  // Up to `n` bytes.
  std::string_view Bytes(size_t n) {
    const size_t take = std::min(n, Remaining());
    std::string_view out(reinterpret_cast<const char*>(p_), take);
    p_ += take;
    return out;
  }
  // A text of at most 65535 bytes: a two-byte length, then the bytes.
  std::string_view Text() { return Bytes(U16()); }
  std::string_view Rest() { return Bytes(Remaining()); }
  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace korvu::fuzz
