#pragma once

#include <sys/uio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/config.h"
#include "log/sink.h"

namespace korvu::log {

// A log file that is rotated by size.
//
// The live file is opened (created with its directories if missing) at the first entry
// and appended to. When an entry would take it past the maximum size, it is renamed to a
// backup "<base>-<YYYY-MM-DD>T<HH-MM-SS.mmm><ext>" in the same directory (UTC, or local
// time with LocalTime) and a new live file is started. A background thread then gzips
// the backups (Compress, ".gz" appended) and deletes those beyond the MaxBackups newest
// and those older than MaxAge days, judged by the time in their names.
//
// Writes and rotations are serialised by one lock; compression and clean-up never run
// under it. Write never throws: failures come back as error text, and the next entry
// tries again (re-opening the file if it could not be opened).
class RotatingFileWriter final : public Writer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Settings as in LogFileConfig (Enable and Level are not used here). An empty
  // Filename means DefaultLogFilename(). MaxSize <= 0 means 100 MB; MaxAge and
  // MaxBackups <= 0 mean no limit. `clock` names the backups and judges their age.
  explicit RotatingFileWriter(const LogFileConfig& config,
                              Clock clock = std::chrono::system_clock::now);
  // Finishes the clean-up in progress, then stops the background thread. Closes the file.
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends one entry, rotating first when it would not fit. An entry larger than the
  // maximum size is refused with "write length <n> exceeds maximum file size <max>".
  std::string Write(std::string_view entry) override;
  // Writes the entries as Write would, but many in one system call: those that fit before
  // the next rotation, back to back in memory or not, go out together.
  void WriteEach(const std::vector<std::string_view>& entries, std::vector<std::string>& errors) override;

  // Opens the live file now, as the first entry would (creating it and its directories);
  // nothing when it is open. Returns an empty string or the error text.
  std::string Open();

  // Rotates now: the current live file (if any has been written) becomes a backup.
  // Returns an empty string or the error text.
  std::string Rotate();

  // Blocks until the background thread has done all compression and clean-up asked for
  // so far. For tests and orderly shutdowns; logging never needs it.
  void WaitForCleanup();

  const std::string& filename() const { return filename_; }
  int64_t max_size_bytes() const { return max_size_; }

 private:
  struct Backup {
    std::string name;  // file name in the directory, ".gz" included when compressed
    int64_t time_ms;   // rotation time from the name, milliseconds since the epoch
    bool compressed;
  };

  // Pieces one write hands the kernel (its own limit is 1024).
  static constexpr size_t kMaxPieces = 512;

  std::string PrepareLocked(size_t len);
  size_t WriteRunLocked(const std::vector<std::string_view>& entries, size_t first,
                        std::vector<std::string>& errors);
  std::string OpenLocked(size_t next_write);
  std::string OpenNewLocked();
  std::string RotateLocked();
  std::string BackupNameLocked() const;
  void RequestCleanupLocked();

  void CleanupLoop();
  void RunCleanup();
  std::vector<Backup> ListBackups() const;
  bool ParseBackupName(const std::string& name, Backup& out) const;
  std::string Compress(const std::string& name) const;

  const std::string filename_;
  const std::string dir_;     // directory of the live file, "." when it has none
  const std::string prefix_;  // "<base>-"
  const std::string ext_;     // ".log" or empty
  const int64_t max_size_;
  const int64_t max_age_days_;
  const int64_t max_backups_;
  const bool local_time_;
  const bool compress_;
  const Clock clock_;

  std::mutex mu_;  // guards the live file: fd_, size_
  int fd_ = -1;
  int64_t size_ = 0;
  std::vector<iovec> iov_;  // WriteEach's pieces, kept to spare an allocation per call

  std::mutex cleanup_mu_;  // guards the background thread's requests
  std::condition_variable cleanup_cv_;
  uint64_t cleanup_requested_ = 0;
  uint64_t cleanup_done_ = 0;
  bool stopping_ = false;
  std::thread cleanup_thread_;
};

// The live file used when Filename is empty: "<process name>-korvu.log" in the directory
// named by TMPDIR, or /tmp.
std::string DefaultLogFilename();

}  // namespace korvu::log
