#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/level.h"

namespace korvu::log {

// A destination for encoded entries: the console, the rotating file or Kafka.
// Write is called from many threads at once; an implementation serialises what it must.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one complete encoded entry (line feed included). Returns an empty string on
  // success, otherwise the error text; it never throws. The logger reports a failure on
  // standard error and tries the next entry again.
  virtual std::string Write(std::string_view entry) = 0;
  // Writes every entry of `entries` as Write would and sets errors[i] to entry i's result
  // (`errors` is resized to match). A destination that confirms each entry slowly sends them
  // all before waiting for the confirmations; the default writes one after the other.
  virtual void WriteEach(const std::vector<std::string_view>& entries, std::vector<std::string>& errors) {
    errors.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) errors[i] = Write(entries[i]);
  }
  // Delivers what the writer still holds, waiting at most `timeout`. Returns what could not
  // be delivered, in words (empty when everything was).
  virtual std::string Flush(std::chrono::milliseconds /*timeout*/) { return {}; }
};

// How a sink turns an entry into bytes.
enum class EncoderKind : uint8_t {
  kPlain,  // tab-separated, no colour: files, Kafka, the console in normal mode
  kDebug,  // blank-separated, coloured level: the console in debug mode
};

// One sink of the logger: entries at or above `min_level` are encoded with `encoder`
// and handed to `writer`. Entries below the level are not encoded for this sink.
struct Sink {
  Level min_level = Level::kInfo;
  EncoderKind encoder = EncoderKind::kPlain;
  std::unique_ptr<Writer> writer;
};

}  // namespace korvu::log
