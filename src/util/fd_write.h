#pragma once

#include <cstddef>
#include <string_view>

namespace korvu::util {

// Writes all of `data` to `fd`, going on after partial writes and interruptions. Returns 0,
// or the errno of the write that failed (EIO if the descriptor takes nothing). `written`,
// when given, receives the bytes written, also when a write failed part way.
int WriteAll(int fd, std::string_view data, size_t* written = nullptr);

}  // namespace korvu::util
