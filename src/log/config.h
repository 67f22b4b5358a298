#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvu::log {

// Settings of the rotating file sink.
struct LogFileConfig {
  bool Enable = false;
  std::string Filename;  // live file; empty means "<process name>-korvu.log" in the temp dir
  int64_t MaxSize = 0;    // megabytes; 0 means 100
  int64_t MaxAge = 0;     // days to keep backups; 0 means no age limit
  int64_t MaxBackups = 0; // backups to keep; 0 means all (within MaxAge)
  bool LocalTime = false; // backup names in local time instead of UTC
  bool Compress = false;  // gzip backups
  std::string Level;
};

// Settings of the Kafka sink.
struct LogKafkaConfig {
  bool Enable = false;
  std::string Topic;
  int32_t Partition = 0;
  std::vector<std::string> Addrs;
  std::string Level;
};

// The Logger section of the server configuration. Absent keys leave these zero values.
struct LogConfig {
  log::LogFileConfig LogFileConfig;
  log::LogKafkaConfig LogKafkaConfig;
  std::string Stdout;          // "stdout", "stderr" or a file path
  std::string Level;           // console sink's minimum level
  // Entries one logging site may write per second, over all sinks; the rest are counted
  // and summarised. 0 means kDefaultSimilarPerSecond; below 0, no limit.
  int64_t SimilarPerSecond = 0;
};

inline constexpr int64_t kDefaultSimilarPerSecond = 10;

}  // namespace korvu::log
