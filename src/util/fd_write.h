#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace korvu::util {

// Writes all of `data` to `fd`, going on after partial writes and interruptions. Returns 0,
// or the errno of the write that failed (EIO if the descriptor takes nothing). `written`,
// when given, receives the bytes written, also when a write failed part way.
int WriteAll(int fd, std::string_view data, size_t* written = nullptr);

// Writes all the bytes of `count` pieces as WriteAll does, as few system calls as the kernel
// allows. `pieces` is consumed: entries are advanced past what was written.
int WriteAllV(int fd, iovec* pieces, size_t count, size_t* written = nullptr);

// The text of an errno value; safe beside other threads doing the same.
std::string ErrnoText(int err);

}  // namespace korvu::util
