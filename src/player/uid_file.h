#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace korvu::player {

// The user ids a process may hand out, reserved in blocks in a file, so that a restarted
// memory store never hands out an id that an earlier run already gave: the audit journal
// outlives the process, and two players under one uid would break its chains.
//
// The file holds one decimal number: the last id of the latest block. It is written, and made
// durable (written to a temporary file, synced, renamed over, the folder synced), before any id
// of that block is handed out; a restart goes on after it, skipping what the last run reserved
// but never used. A missing file is a fresh install: the first id is 100001.
class UidFile {
 public:
  static constexpr int64_t kBlock = 1000;
  static constexpr int64_t kFirst = 100001;

  // Reads `path`. Throws std::runtime_error naming the file when it exists but cannot be read
  // or does not hold a decimal id at or above 100000.
  explicit UidFile(std::string path);

  // The next id: true, or false (with the reason in `error`) when its block could not be
  // reserved; nothing is handed out then.
  bool Next(int64_t& uid, std::string& error);

  const std::string& path() const { return path_; }

 private:
  bool Reserve(int64_t upto, std::string& error);

  const std::string path_;
  std::mutex mu_;
  int64_t last_given_ = kFirst - 1;
  int64_t reserved_ = kFirst - 1;
};

}  // namespace korvu::player
