#pragma once

#include <cstdint>

namespace korvu::util {

// The kernel's numeric id of the calling thread, so that the log lines of one request
// can be followed. Cached per thread.
int64_t ThreadId();

}  // namespace korvu::util
