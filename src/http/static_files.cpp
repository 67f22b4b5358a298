#include "http/static_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "util/fd_write.h"
#include "util/headers.h"

namespace korvu::http {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment as it may stand in a file name here: no hidden names (which also rules
// out "." and ".."), no control characters, no backslash.
bool AcceptableSegment(std::string_view s) {
  if (s.empty() || s.front() == '.') return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  return true;
}

// Opens `path` beneath the directory `dir_fd`: the kernel refuses any resolution that
// would leave it, through ".." or a symbolic link, and magic links such as /proc/self/fd.
// O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
int OpenBeneath(int dir_fd, const char* path) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: the kernel could not rule out a concurrent rename racing a ".." of a link; a
  // few retries, so that a busy rename loop cannot hold a request here.
  int fd = -1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  return fd;
}

// Reads the whole regular file `fd` into `out`; false if it is not a regular file, is
// larger than the cap or cannot be read.
bool ReadRegularFile(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size < 0 || static_cast<size_t>(st.st_size) > StaticFiles::kMaxFileBytes) return false;
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // the file shrank since fstat
    done += static_cast<size_t>(n);
  }
  content.resize(done);
  out = std::move(content);
  return true;
}

// Whether `inner` is `outer` or lies beneath it; both are canonical.
bool Within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::string WebRootExposes(const std::string& root, const std::vector<std::string>& protected_paths) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path r = fs::canonical(root, ec);
  if (ec) return {};
  for (const std::string& p : protected_paths) {
    const fs::path q = fs::weakly_canonical(p, ec);
    if (ec) continue;
    if (Within(q, r) || (fs::is_directory(q, ec) && Within(r, q))) return p;
  }
  return {};
}

std::optional<std::string> FilePathOf(std::string_view target) {
  // 1. Only an origin-form target names a file; the query and a fragment are not part of
  //    the path.
  if (target.empty() || target.front() != '/') return std::nullopt;
  target = target.substr(0, target.find_first_of("?#"));

  // 2. Percent-decode, refusing malformed escapes and encoded separators: an encoded "/"
  //    or "\" would let a name pose as several segments.
  std::string decoded;
  decoded.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      decoded += target[i];
      continue;
    }
    if (i + 2 >= target.size()) return std::nullopt;
    const int hi = HexDigit(target[i + 1]), lo = HexDigit(target[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '/' || c == '\\' || c == '\0') return std::nullopt;
    decoded += c;
    i += 2;
  }

  // 3. Check every segment; empty ones ("//") are dropped.
  std::string path;
  size_t start = 1;
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view segment(decoded.data() + start, end - start);
    if (!segment.empty()) {
      if (!AcceptableSegment(segment)) return std::nullopt;
      if (!path.empty()) path += '/';
      path.append(segment);
    }
    start = end + 1;
  }

  // 4. A folder stands for its index page.
  if (decoded.back() == '/') {
    if (!path.empty()) path += '/';
    path += "index.html";
  }
  return path;
}

std::string_view ContentTypeOf(std::string_view path) {
  static constexpr struct {
    std::string_view extension;
    std::string_view type;
  } kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".proto", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = name.substr(dot);
    for (const auto& t : kTypes) {
      if (util::EqualsIgnoreCase(extension, t.extension)) return t.type;
    }
  }
  return "application/octet-stream";
}

// A relative root is taken from the working directory at start-up; it is made absolute
// by text alone, so that links on the way are still followed per request.
StaticFiles::StaticFiles(const std::string& root) {
  std::error_code ec;
  root_ = root.empty() || root.front() == '/' ? root : std::filesystem::absolute(root, ec).string();
  const int root_fd = OpenRoot();
  if (root_fd < 0) {
    throw std::runtime_error("web root " + root + ": " + util::ErrnoText(errno));
  }
  // Every file is opened with openat2; a kernel without it could not keep requests
  // beneath the root, so it is found out now rather than per request.
  const int probe = OpenBeneath(root_fd, ".");
  const int err = errno;
  ::close(root_fd);
  if (probe < 0 && err == ENOSYS) {
    throw std::runtime_error("web root " + root + ": openat2: " + util::ErrnoText(err) +
                             " (Linux 5.6 or later is needed)");
  }
  if (probe >= 0) ::close(probe);
}

// The folder is looked up by its path for every request, never kept open: a deploy that
// replaces it (a new folder renamed into place, or a link switched) is served from the
// next request on, and a folder that is gone serves nothing.
int StaticFiles::OpenRoot() const { return ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

bool StaticFiles::Serve(std::string_view method, std::string_view target, Response& res) const {
  if (method != "GET" && method != "HEAD") return false;
  const std::optional<std::string> path = FilePathOf(target);
  if (!path) return false;
  const int root_fd = OpenRoot();
  if (root_fd < 0) return false;
  const int fd = OpenBeneath(root_fd, path->c_str());
  ::close(root_fd);
  if (fd < 0) return false;
  std::string content;
  const bool ok = ReadRegularFile(fd, content);
  ::close(fd);
  if (!ok) return false;
  res.status = 200;
  res.content_type = ContentTypeOf(*path);
  res.body = std::move(content);
  return true;
}

}  // namespace korvu::http
