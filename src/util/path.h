#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace korvu::util {

// Joins the parts with '/' and normalises the result lexically: repeated slashes,
// "." and ".." are resolved without touching the file system. A part that begins with
// '/' does not restart the path: it is placed under what comes before it, so
// JoinPath({"/srv/bin", "../../conf", "/etc/x.yml"}) is "/conf/etc/x.yml".
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Lexical normalisation of one path (as JoinPath with one part).
std::string CleanPath(std::string_view path);

// The process's working directory, or an empty string if it cannot be read.
std::string WorkingDirectory();

}  // namespace korvu::util
