/*
 * Passes each audit record to every destination's lane and refuses new rounds while a lane is
 * behind. When a store keeps copies of the records, a shipper thread tells it to forget each copy
 * once all lanes have written the line. order_mu_ guards the line numbers, the queue of copies and
 * the stop flag. The store is held by plain pointer and must outlive the journal.
 */
#include "audit/journal.h"

#include <sodium.h>

#include <algorithm>

#include "log/logger.h"

namespace korvu::audit {

Journal::Journal(JournalOptions options)
    : options_(std::move(options)), context_{options_.instance, options_.files_sha256} {
  // Idempotent and thread-safe; the hash needs no more, but sodium's own checks want it.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

Journal::~Journal() { StopShipping(); }

void Journal::AddDestination(std::string name, std::unique_ptr<log::Writer> target, bool with_newline) {
  // Three quarters of the capacity, rounded up: 1000 gives 750, and 10 gives 8.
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
  // The head's buffer is reused for the digest, which must be taken after WriteRecord has
  // completed the line.
  head.resize(kHashHexSize);
  Sha256Hex(line, head.data());
}

void Journal::Append(std::string_view line) { AppendKept(line, {}); }

void Journal::AppendKept(std::string_view line, player::SessionStore::KeptCopy copy) {
  appended_.fetch_add(1, std::memory_order_relaxed);
  if (lanes_.empty()) return;
  // One order for every destination, so that a line's number means the same in each.
  std::lock_guard<std::mutex> lock(order_mu_);
  for (const auto& lane : lanes_) lane->Push(line);
  // The number is counted from zero, so the third line is 2 and counts as written once a lane's
  // Written() reaches 3.
  if (!copy.id.empty() && keeper_ != nullptr) copies_.emplace_back(pushed_, std::move(copy));
  ++pushed_;
}

void Journal::KeepWith(player::SessionStore& store) {
  keeper_ = &store;
  shipper_ = std::thread([this] { Ship(); });
  store.KeepRecords([this](std::string line, player::SessionStore::KeptCopy copy) {
    AppendKept(line, std::move(copy));
  });
}

bool Journal::TakeWritten(std::vector<player::SessionStore::KeptCopy>& out) {
  // The slowest lane decides: with 7 and 5 lines written, copies 3 and 4 are released and 5 stays.
  // Numbers rise along the queue, so the scan can stop at the first unwritten one.
  uint64_t written = UINT64_MAX;
  for (const auto& lane : lanes_) written = std::min(written, lane->Written());
  std::lock_guard<std::mutex> lock(order_mu_);
  while (!copies_.empty() && copies_.front().first < written) {
    out.push_back(std::move(copies_.front().second));
    copies_.pop_front();
  }
  return !out.empty();
}

// Every 20 ms: the copies of the lines written meanwhile go in one batch, so that dropping
// them costs the store a few pipelined commands rather than one per step.
void Journal::Ship() {
  std::vector<player::SessionStore::KeptCopy> batch;
  for (;;) {
    {
      // The lock must end with this block, because TakeWritten takes the same mutex.
      std::unique_lock<std::mutex> lock(order_mu_);
      if (ship_wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return ship_stop_; })) break;
    }
    if (TakeWritten(batch)) keeper_->ForgetRecords(std::move(batch));
    batch.clear();
  }
  // A last pass for lines written since the previous round.
  if (TakeWritten(batch)) keeper_->ForgetRecords(std::move(batch));
}

// Runs from both Stop and the destructor; the joinable test makes the second call harmless.
void Journal::StopShipping() {
  if (keeper_ == nullptr) return;
  keeper_->KeepRecords({});
  {
    std::lock_guard<std::mutex> lock(order_mu_);
    ship_stop_ = true;
  }
  ship_wake_.notify_all();
  if (shipper_.joinable()) shipper_.join();
}

std::string Journal::Stop(std::chrono::milliseconds timeout) {
  // One deadline covers all lanes: if the first uses 7 of 10 seconds, the rest share 3.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string undelivered;
  // No more left-over records taken from the store: those not written stay kept there.
  if (keeper_ != nullptr) keeper_->KeepRecords({});
  for (const auto& lane : lanes_) {
    const uint64_t left = lane->Drain(deadline);
    if (left == 0) continue;
    if (!undelivered.empty()) undelivered += "; ";
    undelivered += std::to_string(left) + " records not written to the " + lane->name() + " destination";
  }
  StopShipping();  // the copies of what was written go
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
