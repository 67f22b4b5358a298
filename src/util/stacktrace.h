#pragma once

#include <string>

namespace korvu::util {

// The call stack of the caller, one frame per entry: the function's full name, a line
// feed, a tab, then "file:line". Frames are separated by line feeds; there is no line
// feed after the last one. `skip` drops that many innermost frames besides this one.
std::string CurrentStack(int skip = 0);

}  // namespace korvu::util
