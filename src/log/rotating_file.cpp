#include "log/rotating_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <set>

#include "log/encoder.h"
#include "util/fd_write.h"

namespace korvu::log {
namespace {

constexpr int64_t kMegabyte = int64_t{1} << 20;
constexpr int64_t kDefaultMaxSizeMb = 100;
constexpr int64_t kMillisPerDay = int64_t{24} * 60 * 60 * 1000;
// "YYYY-MM-DDTHH-MM-SS.mmm"
constexpr size_t kStampLength = 23;
constexpr mode_t kNewFileMode = 0644;

using util::ErrnoText;

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The extension is the suffix from the last '.' of the file's own name, as "app.log"
// gives ".log" and "app" gives nothing.
std::string ExtOf(const std::string& base) {
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

std::string PrefixOf(const std::string& base, const std::string& ext) {
  return base.substr(0, base.size() - ext.size()) + "-";
}

int64_t MaxSizeBytes(int64_t megabytes) {
  if (megabytes <= 0) megabytes = kDefaultMaxSizeMb;
  if (megabytes > std::numeric_limits<int64_t>::max() / kMegabyte) {
    return std::numeric_limits<int64_t>::max();
  }
  return megabytes * kMegabyte;
}

int64_t ToMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string FormatStamp(int64_t ms, bool local_time) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  if (local_time) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

// Reads `count` decimal digits at `s[pos]`; false when any is not a digit.
bool ReadDigits(std::string_view s, size_t pos, size_t count, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Parses a stamp written by FormatStamp back into milliseconds since the epoch.
bool ParseStamp(std::string_view s, bool local_time, int64_t& ms) {
  if (s.size() != kStampLength) return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' || s[19] != '.') {
    return false;
  }
  int year, mon, day, hour, min, sec, millis;
  if (!ReadDigits(s, 0, 4, year) || !ReadDigits(s, 5, 2, mon) || !ReadDigits(s, 8, 2, day) ||
      !ReadDigits(s, 11, 2, hour) || !ReadDigits(s, 14, 2, min) || !ReadDigits(s, 17, 2, sec) ||
      !ReadDigits(s, 20, 3, millis)) {
    return false;
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) {
    return false;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  const std::time_t secs = local_time ? std::mktime(&tm) : timegm(&tm);
  ms = static_cast<int64_t>(secs) * 1000 + millis;
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Background failures have no caller to return to; they go to standard error in the
// same shape as the logger's own write-error lines.
void ReportCleanupError(const std::string& text) {
  std::string line;
  AppendTime(line, std::chrono::system_clock::now());
  line += " write error: ";
  line += text;
  line += '\n';
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace

std::string DefaultLogFilename() {
  const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): set-up only
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + program_invocation_short_name + "-korvu.log";
}

RotatingFileWriter::RotatingFileWriter(const LogFileConfig& config, Clock clock)
    : filename_(config.Filename.empty() ? DefaultLogFilename() : config.Filename),
      dir_(DirOf(filename_)),
      prefix_(PrefixOf(BaseOf(filename_), ExtOf(BaseOf(filename_)))),
      ext_(ExtOf(BaseOf(filename_))),
      max_size_(MaxSizeBytes(config.MaxSize)),
      max_age_days_(config.MaxAge > 0 ? config.MaxAge : 0),
      max_backups_(config.MaxBackups > 0 ? config.MaxBackups : 0),
      local_time_(config.LocalTime),
      compress_(config.Compress),
      clock_(std::move(clock)),
      cleanup_thread_([this] { CleanupLoop(); }) {}

RotatingFileWriter::~RotatingFileWriter() {
  {
    std::lock_guard<std::mutex> lock(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  cleanup_thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFileWriter::Write(std::string_view entry) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string err = PrepareLocked(entry.size());
  if (!err.empty()) return err;
  size_t written = 0;
  const int code = util::WriteAll(fd_, entry, &written);
  size_ += static_cast<int64_t>(written);
  if (code != 0) return "write " + filename_ + ": " + ErrnoText(code);
  return {};
}

void RotatingFileWriter::WriteEach(const std::vector<std::string_view>& entries,
                                   std::vector<std::string>& errors) {
  errors.resize(entries.size());
  std::lock_guard<std::mutex> lock(mu_);
  size_t i = 0;
  while (i < entries.size()) {
    errors[i] = PrepareLocked(entries[i].size());
    if (!errors[i].empty()) {
      ++i;
      continue;
    }
    i = WriteRunLocked(entries, i, errors);
  }
}

// Opens or rotates the live file so that `len` more bytes fit; the error text, or empty.
std::string RotatingFileWriter::PrepareLocked(size_t len) {
  if (len > static_cast<uint64_t>(max_size_)) {
    char buf[128];
    std::snprintf(buf, sizeof(buf), "write length %zu exceeds maximum file size %lld", len,
                  static_cast<long long>(max_size_));
    return buf;
  }
  if (fd_ < 0) {
    std::string err = OpenLocked(len);
    if (!err.empty()) return err;
  }
  if (size_ > max_size_ - static_cast<int64_t>(len)) return RotateLocked();  // size_ + len could overflow
  return {};
}

// Writes entries[first] (which fits) and the entries after it that fit beside it in the live
// file, in as few system calls as they allow: entries that lie back to back in memory go as
// one piece. Sets their errors and returns the index of the first entry not tried.
size_t RotatingFileWriter::WriteRunLocked(const std::vector<std::string_view>& entries, size_t first,
                                          std::vector<std::string>& errors) {
  iov_.clear();
  int64_t room = max_size_ - size_;
  size_t end = first;
  for (; end < entries.size() && iov_.size() < kMaxPieces; ++end) {
    const std::string_view e = entries[end];
    if (static_cast<int64_t>(e.size()) > room) break;
    room -= static_cast<int64_t>(e.size());
    errors[end].clear();
    if (!iov_.empty() && static_cast<const char*>(iov_.back().iov_base) + iov_.back().iov_len == e.data()) {
      iov_.back().iov_len += e.size();
    } else {
      iov_.push_back({const_cast<char*>(e.data()), e.size()});
    }
  }
  size_t written = 0;
  const int code = util::WriteAllV(fd_, iov_.data(), iov_.size(), &written);
  size_ += static_cast<int64_t>(written);
  if (code == 0) return end;
  // The entries wholly written stand; the rest failed as Write would have said.
  const std::string err = "write " + filename_ + ": " + ErrnoText(code);
  for (size_t i = first; i < end; ++i) {
    if (written >= entries[i].size()) {
      written -= entries[i].size();
      continue;
    }
    written = 0;
    errors[i] = err;
  }
  return end;
}

std::string RotatingFileWriter::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_ >= 0 ? std::string() : OpenLocked(0);
}

std::string RotatingFileWriter::Rotate() {
  std::lock_guard<std::mutex> lock(mu_);
  return RotateLocked();
}

void RotatingFileWriter::WaitForCleanup() {
  std::unique_lock<std::mutex> lock(cleanup_mu_);
  const uint64_t target = cleanup_requested_;
  cleanup_cv_.wait(lock, [&] { return cleanup_done_ >= target; });
}

// Opens the live file for the first entry of this writer. An existing file is appended
// to unless the entry would take it past the maximum, in which case it is rotated first.
// Old backups left by earlier runs are cleaned up as after a rotation.
std::string RotatingFileWriter::OpenLocked(size_t next_write) {
  RequestCleanupLocked();
  struct stat st;
  if (::stat(filename_.c_str(), &st) != 0) {
    if (errno != ENOENT) return "stat " + filename_ + ": " + ErrnoText(errno);
    return OpenNewLocked();
  }
  if (st.st_size > max_size_ - static_cast<int64_t>(next_write)) return RotateLocked();

  const int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return "open " + filename_ + ": " + ErrnoText(errno);
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return "stat " + filename_ + ": " + ErrnoText(err);
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

// Starts an empty live file. An existing live file is first moved to a backup name, and
// the new file takes its permissions.
std::string RotatingFileWriter::OpenNewLocked() {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return "create directory " + dir_ + ": " + ec.message();

  mode_t mode = kNewFileMode;
  struct stat st;
  if (::stat(filename_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    const std::string backup = BackupNameLocked();
    if (backup.empty()) return "rotate " + filename_ + ": no free backup name";
    if (::rename(filename_.c_str(), backup.c_str()) != 0) {
      return "rotate " + filename_ + " to " + backup + ": " + ErrnoText(errno);
    }
    RequestCleanupLocked();
  }

  const int fd =
      ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return "open " + filename_ + ": " + ErrnoText(errno);
  fd_ = fd;
  size_ = 0;
  return {};
}

std::string RotatingFileWriter::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return OpenNewLocked();
}

// The backup name for a rotation now. Two rotations within one millisecond (or a clock
// that stands still) would give the same name and the second would overwrite the first,
// so the stamp is moved on by a millisecond until the name is free.
std::string RotatingFileWriter::BackupNameLocked() const {
  int64_t ms = ToMillis(clock_());
  for (int attempt = 0; attempt < 1000; ++attempt, ++ms) {
    std::string name = dir_ + "/" + prefix_ + FormatStamp(ms, local_time_) + ext_;
    if (!Exists(name) && !Exists(name + ".gz")) return name;
  }
  return {};
}

void RotatingFileWriter::RequestCleanupLocked() {
  {
    std::lock_guard<std::mutex> lock(cleanup_mu_);
    ++cleanup_requested_;
  }
  cleanup_cv_.notify_all();
}

void RotatingFileWriter::CleanupLoop() {
  std::unique_lock<std::mutex> lock(cleanup_mu_);
  while (true) {
    cleanup_cv_.wait(lock, [&] { return stopping_ || cleanup_requested_ > cleanup_done_; });
    if (cleanup_requested_ == cleanup_done_) return;  // stopping with nothing pending
    const uint64_t target = cleanup_requested_;
    lock.unlock();
    RunCleanup();
    lock.lock();
    cleanup_done_ = target;
    cleanup_cv_.notify_all();
  }
}

// One pass over the backups:
// 1. List them, newest first, by the time in their names.
// 2. Beyond the MaxBackups newest, delete. A backup found both plain and gzipped (a
//    compression cut short) counts once.
// 3. Delete those older than MaxAge days.
// 4. Gzip the plain ones that remain.
void RotatingFileWriter::RunCleanup() {
  std::vector<Backup> backups = ListBackups();
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time_ms != b.time_ms ? a.time_ms > b.time_ms : a.name > b.name;
  });

  std::vector<Backup> remove;
  std::vector<Backup> keep;
  std::set<std::string> stems;
  for (const Backup& b : backups) {
    stems.insert(b.compressed ? b.name.substr(0, b.name.size() - 3) : b.name);
    if (max_backups_ > 0 && static_cast<int64_t>(stems.size()) > max_backups_) {
      remove.push_back(b);
    } else {
      keep.push_back(b);
    }
  }
  if (max_age_days_ > 0) {
    const int64_t cutoff = ToMillis(clock_()) - max_age_days_ * kMillisPerDay;
    std::vector<Backup> young;
    for (const Backup& b : keep) (b.time_ms < cutoff ? remove : young).push_back(b);
    keep.swap(young);
  }

  for (const Backup& b : remove) {
    const std::string path = dir_ + "/" + b.name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      ReportCleanupError("remove " + path + ": " + ErrnoText(errno));
    }
  }
  if (!compress_) return;
  std::set<std::string> gzipped;
  for (const Backup& b : keep) {
    if (b.compressed) gzipped.insert(b.name);
  }
  for (const Backup& b : keep) {
    if (b.compressed) continue;
    if (gzipped.count(b.name + ".gz") != 0) {
      // The gzip file is only ever renamed into place complete; the plain copy is stale.
      ::unlink((dir_ + "/" + b.name).c_str());
      continue;
    }
    std::string err = Compress(b.name);
    if (!err.empty()) ReportCleanupError(err);
  }
}

std::vector<RotatingFileWriter::Backup> RotatingFileWriter::ListBackups() const {
  std::vector<Backup> out;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return out;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): this stream is used by this thread only
  while (const dirent* e = ::readdir(d)) {
    Backup b;
    if (ParseBackupName(e->d_name, b)) out.push_back(std::move(b));
  }
  ::closedir(d);
  return out;
}

bool RotatingFileWriter::ParseBackupName(const std::string& name, Backup& out) const {
  if (name.size() < prefix_.size() + kStampLength ||
      name.compare(0, prefix_.size(), prefix_) != 0) {
    return false;
  }
  const std::string_view rest = std::string_view(name).substr(prefix_.size());
  for (const bool compressed : {true, false}) {
    const std::string tail = compressed ? ext_ + ".gz" : ext_;
    if (rest.size() != kStampLength + tail.size()) continue;
    if (rest.substr(kStampLength) != tail) continue;
    int64_t ms = 0;
    if (!ParseStamp(rest.substr(0, kStampLength), local_time_, ms)) continue;
    out = Backup{name, ms, compressed};
    return true;
  }
  return false;
}

// Gzips one backup into "<name>.gz". The data goes to a temporary name first and is
// renamed into place only when complete, so a crash never leaves a truncated archive
// under the final name; the plain file is deleted last.
std::string RotatingFileWriter::Compress(const std::string& name) const {
  const std::string src = dir_ + "/" + name;
  const std::string dst = src + ".gz";
  const std::string tmp = dst + ".tmp";

  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return "compress " + src + ": " + ErrnoText(errno);
  struct stat st;
  const mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 07777) : kNewFileMode;
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return "compress " + src + ": create " + tmp + ": " + ErrnoText(err);
  }
  gzFile gz = ::gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return "compress " + src + ": gzdopen failed";
  }

  std::string err;
  std::vector<char> buf(size_t{64} * 1024);
  while (err.empty()) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = "read: " + ErrnoText(errno);
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int zerr = 0;
      err = std::string("gzip: ") + ::gzerror(gz, &zerr);
    }
  }
  ::close(in);
  if (::gzclose(gz) != Z_OK && err.empty()) err = "gzip: closing failed";  // closes `out`
  if (err.empty() && ::rename(tmp.c_str(), dst.c_str()) != 0) {
    err = "rename to " + dst + ": " + ErrnoText(errno);
  }
  if (!err.empty()) {
    ::unlink(tmp.c_str());
    return "compress " + src + ": " + err;
  }
  if (::unlink(src.c_str()) != 0) return "remove " + src + ": " + ErrnoText(errno);
  return {};
}

}  // namespace korvu::log
