#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "audit/lane.h"
#include "audit/record.h"
#include "game/step_sink.h"
#include "util/log_throttle.h"

namespace korvu::audit {

struct JournalOptions {
  std::string instance;      // the server's Name
  std::string files_sha256;  // engine::GameTables::filesSha256 of the tables played
  // Lines each destination may hold before the journal refuses new rounds is 3/4 of this;
  // the last quarter is headroom for the steps already under way when the mark is passed
  // (each open connection has at most one), so size it at least 4 x MaxConnections.
  size_t capacity = 100000;
  // Pause before a failed write is tried again.
  std::chrono::milliseconds retry_pause{500};
};

// What the journal has done, for the metrics.
struct JournalCounts {
  uint64_t appended = 0;  // lines taken from the game
  uint64_t refusals = 0;  // times Ready() said no (a new round refused)
  std::vector<LaneCounts> lanes;
};

// The audit journal: seals each settled step into its player's SHA-256 chain and hands the
// line to every destination (a file, Kafka, or both), each behind its own queue and thread.
//
// Append never waits on a destination and never drops a line. Ready() turns false while a
// destination has more than 3/4 of `capacity` lines waiting or its last write failed, so
// that the game refuses new rounds instead of outrunning the record; lines of rounds
// already under way are still taken.
class Journal final : public game::StepSink {
 public:
  explicit Journal(JournalOptions options);
  // Stops at once; call Stop first to deliver what waits.
  ~Journal() override;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Adds a destination before the first Append (not safe while the game runs).
  // `with_newline`: each line keeps its line feed (a file) or not (a Kafka record).
  void AddDestination(std::string name, std::unique_ptr<log::Writer> target, bool with_newline);

  bool Ready() const override;
  void Seal(const game::SettledStep& step, std::string& head, std::string& line) override;
  void Append(std::string_view line) override;
  void AppendKept(std::string_view line, player::SessionStore::KeptCopy copy) override;

  // A store that keeps every step's record beside its session: the journal takes the
  // records it hands back (left over by a dead instance or an unknown save), and has it drop
  // each kept copy once every destination has written the line, in batches a few times a
  // second. Before the first Append; the store must outlive the journal.
  void KeepWith(player::SessionStore& store);

  // Delivers every line appended so far, waiting at most `timeout` in all, and stops the
  // destinations' threads. Returns what could not be delivered, in words (empty when all was).
  std::string Stop(std::chrono::milliseconds timeout);

  JournalCounts Counts() const;
  size_t capacity() const { return options_.capacity; }

 private:
  const JournalOptions options_;
  const RecordContext context_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<uint64_t> appended_{0};
  mutable std::atomic<uint64_t> refusals_{0};
  mutable util::LogThrottle refusal_log_{std::chrono::seconds(5)};

  // Drops the store's copies of lines every destination has written.
  void Ship();
  // Takes the copies whose lines are written; false when there are none.
  bool TakeWritten(std::vector<player::SessionStore::KeptCopy>& out);
  void StopShipping();

  // Lines reach every destination in one order, so that a line is written everywhere once
  // each destination has written as many lines as came before it and it.
  std::mutex order_mu_;
  uint64_t pushed_ = 0;
  std::deque<std::pair<uint64_t, player::SessionStore::KeptCopy>> copies_;  // by line number
  player::SessionStore* keeper_ = nullptr;
  std::condition_variable ship_wake_;
  bool ship_stop_ = false;
  std::thread shipper_;
};

}  // namespace korvu::audit
