#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"

namespace korvu::testing {

// Installs a logger that keeps every entry (plain encoding, all levels) for the life of
// the object, and puts the previous logger back afterwards.
class LogCapture {
 public:
  LogCapture() {
    auto writer = std::make_unique<Collector>(this);
    std::vector<log::Sink> sinks;
    sinks.push_back(log::Sink{log::Level::kDebug, log::EncoderKind::kPlain, std::move(writer)});
    previous_ = log::SetLog(std::make_unique<log::Logger>(std::move(sinks), 0));
  }
  ~LogCapture() { log::SetLog(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The encoded entries so far.
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  // The message of each entry: the text after the fourth tab-separated element's start,
  // up to the first line feed that begins a stack trace.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& e : Entries()) out.push_back(MessageOf(e));
    return out;
  }
  // "LEVEL message" of each entry, for compact assertions.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const std::string& e : Entries()) out.push_back(LevelOf(e) + " " + MessageOf(e));
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
  }

  static std::string LevelOf(const std::string& entry) {
    size_t a = entry.find('\t');
    size_t b = entry.find('\t', a + 1);
    return entry.substr(a + 1, b - a - 1);
  }
  static std::string MessageOf(const std::string& entry) {
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) pos = entry.find('\t', pos) + 1;
    std::string msg = entry.substr(pos);
    // Error entries carry a stack trace after the message; every entry ends with '\n'.
    if (LevelOf(entry) == "ERROR") {
      // The stack begins after the message's own text; messages here hold at most the
      // line feeds they were written with, so cut at the first frame (a line that is
      // followed by a tab-indented "file:line").
      size_t tab = msg.find("\n\t");
      if (tab != std::string::npos) {
        size_t frame_start = msg.rfind('\n', tab - 1);
        msg = frame_start == std::string::npos ? msg : msg.substr(0, frame_start + 1);
        return msg.substr(0, msg.size() - 1);
      }
    }
    return msg.substr(0, msg.size() - 1);
  }

 private:
  class Collector final : public log::Writer {
   public:
    explicit Collector(LogCapture* owner) : owner_(owner) {}
    std::string Write(std::string_view entry) override {
      std::lock_guard<std::mutex> lock(owner_->mu_);
      owner_->entries_.emplace_back(entry);
      return {};
    }

   private:
    LogCapture* owner_;
  };

  mutable std::mutex mu_;
  std::vector<std::string> entries_;
  std::unique_ptr<log::Logger> previous_;
};

}  // namespace korvu::testing
