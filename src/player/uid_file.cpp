/*
 * Hands out increasing user ids while writing the file only once per block. The file holds the
 * highest number reserved, not the last one given: Reserve raises it on disk before Next gives out
 * anything from the new block. A restart therefore continues after the whole block and skips its
 * unused ids. With 100500 in the file, the next id is 100501, even if only 100010 had been given.
 */
#include "player/uid_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvu::player {
namespace {

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes all of `text` to `fd`; false on a failed or short write.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

UidFile::UidFile(std::string path) : path_(std::move(path)) {
  std::ifstream in(path_);
  if (!in) {
    if (errno == ENOENT) return;  // a fresh install
    throw std::runtime_error("uid file " + path_ + " cannot be read: " + std::strerror(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  int64_t last = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, last);
  // kFirst - 1 is accepted because Next adds one before giving an id; the upper bound leaves room
  // for adding a block without overflow.
  if (s.empty() || ec != std::errc() || p != end || last < kFirst - 1 || last > INT64_MAX / 2) {
    throw std::runtime_error("uid file " + path_ + " does not hold a user id (a decimal number from 100000)");
  }
  last_given_ = reserved_ = last;
}

bool UidFile::Next(int64_t& uid, std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t next = last_given_ + 1;
  // On failure last_given_ is unchanged, so a later call tries the same id again.
  if (next > reserved_ && !Reserve(next + kBlock - 1, error)) return false;
  last_given_ = uid = next;
  return true;
}

bool UidFile::Reserve(int64_t upto, std::string& error) {
  const std::string tmp = path_ + ".tmp";
  // The folder is made as the journal beside it makes its own.
  std::error_code ignored;
  std::filesystem::create_directories(Folder(path_), ignored);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write " + tmp + ": " + std::strerror(errno);
    return false;
  }
  // Synced before the rename, so that after a crash the final name does not lead to a file whose
  // number never reached the disk.
  const bool written = WriteAll(fd, std::to_string(upto) + "\n") && ::fsync(fd) == 0;
  // close may overwrite errno, so the cause is kept for the message.
  const int saved = errno;
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    error = "cannot write " + path_ + ": " + std::strerror(written ? errno : saved);
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename is durable once the folder is.
  const int dir = ::open(Folder(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  // Raised only after the rename succeeded, so Next never goes past the number in the file.
  reserved_ = upto;
  return true;
}

}  // namespace korvu::player
