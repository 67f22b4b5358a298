#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "log/level.h"

namespace korvu::log {

// Keeps one logging site from flooding the log. A site is one logging call: its level,
// source file and line. Entries of one site are "similar" whatever values they carry, so
// that a client repeating a mistake with ever new values is still one site. Within one
// second of the clock the first `per_second` entries of a site are written; the rest are
// only counted, and the count is handed to the site's first entry of a later second (or
// to Drain), which writes one line "suppressed N similar entries" in their place.
//
// Lock-free: a site is a slot of a fixed table found by hashing; admitting an entry is one
// compare-and-swap on that slot's own window word. A table that is full (more distinct
// sites than it holds, which this program never has) simply lets entries through.
class SiteThrottle {
 public:
  // `per_second` 0 lets every entry through.
  explicit SiteThrottle(uint32_t per_second) : per_second_(per_second) {}
  SiteThrottle(const SiteThrottle&) = delete;
  SiteThrottle& operator=(const SiteThrottle&) = delete;

  struct Verdict {
    bool write = true;        // write this entry
    uint64_t suppressed = 0;  // entries of this site left out before it, to report first
  };

  // Counts one entry of the site at `second` (any clock in whole seconds).
  Verdict Admit(Level level, const char* file, uint32_t line, int64_t second);

  // Takes every site's count of entries left out and not yet reported; calls
  // report(level, file, line, count) for each site that has one.
  template <typename F>
  void Drain(F&& report) {
    for (Slot& s : slots_) {
      const char* file = s.file.load(std::memory_order_acquire);
      if (file == nullptr) continue;
      const uint64_t n = s.suppressed.exchange(0, std::memory_order_relaxed);
      if (n > 0) report(s.level.load(std::memory_order_relaxed), file, s.line.load(std::memory_order_relaxed), n);
    }
  }

 private:
  static constexpr size_t kSlots = 512;  // a power of two
  static constexpr size_t kProbes = 16;

  struct alignas(64) Slot {
    std::atomic<uint64_t> key{0};          // 0: free
    std::atomic<uint64_t> window{0};       // second (high 32 bits) and count in it (low 32)
    std::atomic<uint64_t> suppressed{0};
    std::atomic<const char*> file{nullptr};  // published after line and level
    std::atomic<uint32_t> line{0};
    std::atomic<Level> level{Level::kInfo};
  };

  Slot* Find(Level level, const char* file, uint32_t line);

  const uint32_t per_second_;
  std::array<Slot, kSlots> slots_;
};

}  // namespace korvu::log
