#include "audit/journal.h"

#include <sodium.h>

#include "log/logger.h"

namespace korvu::audit {

Journal::Journal(JournalOptions options)
    : options_(std::move(options)), context_{options_.instance, options_.files_sha256} {
  // Idempotent and thread-safe; the hash needs no more, but sodium's own checks want it.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

Journal::~Journal() = default;

void Journal::AddDestination(std::string name, std::unique_ptr<log::Writer> target, bool with_newline) {
  const size_t high_water = options_.capacity - options_.capacity / 4;
  lanes_.push_back(std::make_unique<Lane>(std::move(name), std::move(target), with_newline, high_water,
                                          options_.retry_pause));
}

bool Journal::Ready() const {
  for (const auto& lane : lanes_) {
    if (!lane->Behind()) continue;
    refusals_.fetch_add(1, std::memory_order_relaxed);
    uint64_t held_back = 0;
    if (refusal_log_.Allow(held_back)) {
      const LaneCounts c = lane->Counts();
      log::Log().Warnf("audit journal: the %s destination is behind (%d records waiting%s); new rounds "
                       "are refused (%d more refusals since the last entry)",
                       c.name, static_cast<int64_t>(c.queued), c.failing ? ", writes failing" : "",
                       static_cast<int64_t>(held_back));
    }
    return false;
  }
  return true;
}

void Journal::Seal(const game::SettledStep& step, std::string& head, std::string& line) {
  WriteRecord(step, context_, head, line);
  head.resize(kHashHexSize);
  Sha256Hex(line, head.data());
}

void Journal::Append(std::string_view line) {
  appended_.fetch_add(1, std::memory_order_relaxed);
  for (const auto& lane : lanes_) lane->Push(line);
}

std::string Journal::Stop(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string undelivered;
  for (const auto& lane : lanes_) {
    const uint64_t left = lane->Drain(deadline);
    if (left == 0) continue;
    if (!undelivered.empty()) undelivered += "; ";
    undelivered += std::to_string(left) + " records not written to the " + lane->name() + " destination";
  }
  return undelivered;
}

JournalCounts Journal::Counts() const {
  JournalCounts c;
  c.appended = appended_.load(std::memory_order_relaxed);
  c.refusals = refusals_.load(std::memory_order_relaxed);
  for (const auto& lane : lanes_) c.lanes.push_back(lane->Counts());
  return c;
}

}  // namespace korvu::audit
