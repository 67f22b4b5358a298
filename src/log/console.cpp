/*
 * Turns the text of a console setting into a destination that entries can be written to. A
 * standard stream gets a thin handle onto a channel shared across the process, while a file gets a
 * descriptor writer placed behind a queue of its own. Failing to open the file is not an error for
 * the caller, who gets a working writer either way.
 */
#include "log/console.h"

#include <fcntl.h>
#include <unistd.h>

#include "log/async_writer.h"
#include "util/fd_write.h"

namespace korvu::log {

FdWriter::FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}

FdWriter::~FdWriter() {
  if (owned_) ::close(fd_);
}

std::string FdWriter::Write(std::string_view entry) {
  std::lock_guard<std::mutex> lock(mu_);
  if (const int err = util::WriteAll(fd_, entry)) {
    return "write console: " + util::ErrnoText(err);
  }
  return {};
}

namespace {

// A sink's handle on one of the shared standard-stream channels.
class ChannelWriter final : public Writer {
 public:
  explicit ChannelWriter(AsyncWriter& channel) : channel_(channel) {}
  std::string Write(std::string_view entry) override { return channel_.Write(entry); }
  std::string Flush(std::chrono::milliseconds timeout) override { return channel_.Flush(timeout); }

 private:
  AsyncWriter& channel_;
};

}  // namespace

std::unique_ptr<Writer> NewConsoleWriter(const std::string& destination) {
  if (destination == "stderr") return std::make_unique<ChannelWriter>(StderrChannel());
  if (destination.empty() || destination == "stdout") return std::make_unique<ChannelWriter>(StdoutChannel());
  std::string path = destination;
  if (path.rfind("file://", 0) == 0) path = path.substr(7);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::make_unique<ChannelWriter>(StdoutChannel());
  // The inner writer owns the descriptor, so it is closed when that writer is destroyed.
  return std::make_unique<AsyncWriter>("console file", std::make_unique<FdWriter>(fd, true), true,
                                       kQueuedSinkBytes, ReportOnStderr);
}

}  // namespace korvu::log
