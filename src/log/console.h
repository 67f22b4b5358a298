#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "log/sink.h"

namespace korvu::log {

// Writes entries to a file descriptor under a lock, each entry straight through with no
// user-space buffer, so that `tail -f` and a supervisor see it at once.
class FdWriter final : public Writer {
 public:
  // Does not take ownership when `owned` is false (standard output and error).
  FdWriter(int fd, bool owned);
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  std::string Write(std::string_view entry) override;

 private:
  std::mutex mu_;
  int fd_;
  bool owned_;
};

// How much a queued sink (file, Kafka) may hold before it drops entries.
inline constexpr size_t kQueuedSinkBytes = 8 << 20;

// The console destination for a `Stdout` setting in normal mode: "stdout" and "stderr"
// name the standard streams (their shared queued channels); any other text is a file path
// or a file URL ("file:///path"), opened for appending, created if missing, and queued.
// A file that cannot be opened, and an empty setting, fall back to standard output.
std::unique_ptr<Writer> NewConsoleWriter(const std::string& destination);

}  // namespace korvu::log
