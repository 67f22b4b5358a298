/*
 * Splits a path at its slashes, keeps the surviving elements on a stack and rebuilds the text from
 * it; joining glues its parts together, then takes the same pass.
 */
#include "util/path.h"

#include <unistd.h>

#include <vector>

namespace korvu::util {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." is not popped by the next one, so "../../a" stays whole, while "/../a" drops
      // it and gives "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);  // A relative path may climb above its start.
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result.append(out[k]);
  }
  if (result.empty()) return ".";
  return result;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(p);
  }
  // With no non-empty part the result is "", where CleanPath would give ".".
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::string WorkingDirectory() {
  std::string buf(4096, '\0');
  // A path over 4095 bytes does not fit with its terminator and also gives "".
  if (getcwd(buf.data(), buf.size()) == nullptr) return "";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace korvu::util
