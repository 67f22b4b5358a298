/*
 * A thread's first call enters the kernel; later ones read its thread_local.
 */
#include "util/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace korvu::util {

int64_t ThreadId() {
  thread_local const int64_t id = static_cast<int64_t>(::syscall(SYS_gettid));
  return id;
}

}  // namespace korvu::util
