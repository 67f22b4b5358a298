#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"

namespace korvu::http {

// Serves the regular files of one directory to GET and HEAD requests, for the browser
// client. A request either names a file under the directory and gets it whole, or is not
// this server's to answer and falls through to the router's 404:
// - only GET and HEAD; the target's path is percent-decoded, its query dropped;
// - a path ending in "/" names that folder's index.html; a folder itself is never listed;
// - a path segment that begins with "." (".", "..", ".git") or holds a control character,
//   a backslash or an encoded "/" never names a file;
// - the directory is looked up by its path per request (a replaced folder is served at
//   once, a removed one serves nothing);
// - the file is opened beneath the directory by the kernel (openat2 with RESOLVE_BENEATH),
//   so that neither ".." nor a symbolic link can lead outside it; links that stay inside
//   are followed;
// - only regular files up to kMaxFileBytes are served (a FIFO or a device never is).
class StaticFiles {
 public:
  static constexpr size_t kMaxFileBytes = 16 << 20;

  // Checks the directory (relative paths from the working directory). Throws
  // std::runtime_error naming it and the reason when it is not a directory that can be
  // opened, or when the kernel cannot open files beneath it (Linux before 5.6). The
  // directory is opened again by its path for every request, so that whatever folder the
  // path names at that moment is served.
  explicit StaticFiles(const std::string& root);
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;

  // Answers a request for a file under the directory: status 200, the file's content type
  // and its whole content as the body (for HEAD too: the server sends HEAD replies without
  // their body, keeping the length). Returns false, leaving `res` untouched, when the
  // request is not for a file here.
  bool Serve(std::string_view method, std::string_view target, Response& res) const;

 private:
  // The directory as a path descriptor (O_PATH), or -1 with errno set.
  int OpenRoot() const;

  std::string root_;  // absolute
};

// The first of `protected_paths` (files or folders) that a web root at `root` would hold:
// one that lies beneath the root or is the root itself, or a folder that the root lies
// within. Paths are compared after following links and "..". Empty when none, or when the
// root cannot be resolved (serving it fails on its own then). A root that held the
// configuration file or the game files would hand them to anyone who asks.
std::string WebRootExposes(const std::string& root, const std::vector<std::string>& protected_paths);

// The path below the served directory that a request target names, percent-decoded,
// without leading "/", "index.html" for a folder; nullopt when the target cannot name a
// file (see StaticFiles).
std::optional<std::string> FilePathOf(std::string_view target);

// The content type of a file by its name's extension (letter case ignored);
// "application/octet-stream" when the extension is not known.
std::string_view ContentTypeOf(std::string_view path);

}  // namespace korvu::http
