#include "util/stacktrace.h"

#include <boost/stacktrace.hpp>

namespace korvu::util {

std::string CurrentStack(int skip) {
  // +1 leaves out this function itself.
  boost::stacktrace::stacktrace st(static_cast<std::size_t>(skip) + 1, 64);
  std::string out;
  out.reserve(st.size() * 96);
  bool first = true;
  for (const auto& frame : st) {
    std::string name = frame.name();
    if (name.empty()) continue;
    if (!first) out += '\n';
    first = false;
    out += name;
    out += "\n\t";
    std::string file = frame.source_file();
    out += file.empty() ? "?" : file;
    out += ':';
    out += std::to_string(frame.source_line());
  }
  return out;
}

}  // namespace korvu::util
