#include "log/throttle.h"

namespace korvu::log {
namespace {

// A site's key: never 0, which marks a free slot. Two sites that hash alike only share a
// slot's budget if their keys are also equal, which the table's probing avoids.
uint64_t KeyOf(Level level, const char* file, uint32_t line) {
  uint64_t z = reinterpret_cast<uintptr_t>(file) * 0x9e3779b97f4a7c15ULL;
  z ^= (static_cast<uint64_t>(line) << 8) ^ static_cast<uint64_t>(static_cast<uint8_t>(level));
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z == 0 ? 1 : z;
}

}  // namespace

SiteThrottle::Slot* SiteThrottle::Find(Level level, const char* file, uint32_t line) {
  const uint64_t key = KeyOf(level, file, line);
  for (size_t probe = 0; probe < kProbes; ++probe) {
    Slot& s = slots_[(key + probe) & (kSlots - 1)];
    uint64_t seen = s.key.load(std::memory_order_acquire);
    if (seen == 0 && s.key.compare_exchange_strong(seen, key, std::memory_order_acq_rel)) {
      s.line.store(line, std::memory_order_relaxed);
      s.level.store(level, std::memory_order_relaxed);
      s.file.store(file, std::memory_order_release);
      return &s;
    }
    if (seen != key) continue;
    // The same key; a different site with an equal key (vanishingly rare) shares its budget.
    return &s;
  }
  return nullptr;
}

SiteThrottle::Verdict SiteThrottle::Admit(Level level, const char* file, uint32_t line, int64_t second) {
  if (per_second_ == 0) return {};
  Slot* s = Find(level, file, line);
  if (s == nullptr) return {};
  const uint64_t now = static_cast<uint32_t>(second);
  uint64_t cur = s->window.load(std::memory_order_relaxed);
  uint64_t next = 0;
  do {
    const uint64_t count = cur & 0xffffffffULL;
    next = (cur >> 32) == now ? (cur & ~0xffffffffULL) | (count == 0xffffffffULL ? count : count + 1)
                              : (now << 32) | 1;
  } while (!s->window.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  if ((next & 0xffffffffULL) > per_second_) {
    s->suppressed.fetch_add(1, std::memory_order_relaxed);
    return {false, 0};
  }
  // The first entry of a new second reports what the earlier seconds left out.
  const bool first_of_second = (next & 0xffffffffULL) == 1;
  return {true, first_of_second ? s->suppressed.exchange(0, std::memory_order_relaxed) : 0};
}

}  // namespace korvu::log
