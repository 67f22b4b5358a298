// Built only with ThreadSanitizer (KORVU_TSAN), into every program that links the logger.
//
// librdkafka runs its threads and locks through the C11 <threads.h> functions, which
// glibc implements by calling its pthread internals directly. ThreadSanitizer (GCC 12)
// intercepts only the pthread entry points, so it never learns of librdkafka's threads
// (and crashes in them) nor of their locks (and would report false races on data handed
// over through librdkafka). These definitions take precedence over glibc's and do what
// glibc does, through the intercepted pthread functions. glibc lays out thrd_t, mtx_t,
// cnd_t and once_flag exactly as pthread_t, pthread_mutex_t, pthread_cond_t and
// pthread_once_t, and converts between them the same way.
//
// The memory librdkafka itself touches is not instrumented, and it hands buffers between
// its threads with reference counts on plain atomics that ThreadSanitizer cannot see; the
// default suppressions below ignore the allocator and memory calls made from inside it.
// Locks stay visible, because librdkafka reaches them through the functions here.

#include <errno.h>
#include <pthread.h>
#include <threads.h>

#include <cstdint>

namespace {

int ToThrd(int rc) {
  if (rc == 0) return thrd_success;
  if (rc == ENOMEM) return thrd_nomem;
  if (rc == EBUSY) return thrd_busy;
  if (rc == ETIMEDOUT) return thrd_timedout;
  return thrd_error;
}

struct Start {
  thrd_start_t func;
  void* arg;
};

void* RunStart(void* p) {
  const Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  // The thread's int result travels in the pointer, as glibc's own thrd_create does.
  return reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
      static_cast<intptr_t>(start.func(start.arg)));
}

pthread_mutex_t* M(mtx_t* m) { return reinterpret_cast<pthread_mutex_t*>(m); }
pthread_cond_t* C(cnd_t* c) { return reinterpret_cast<pthread_cond_t*>(c); }

}  // namespace

extern "C" {

int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
  auto* start = new Start{func, arg};
  const int rc = pthread_create(thr, nullptr, RunStart, start);
  if (rc != 0) delete start;
  return ToThrd(rc);
}

int thrd_join(thrd_t thr, int* res) {
  void* ret = nullptr;
  const int rc = pthread_join(thr, &ret);
  if (rc == 0 && res != nullptr) *res = static_cast<int>(reinterpret_cast<intptr_t>(ret));
  return ToThrd(rc);
}

int mtx_init(mtx_t* m, int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(
      &attr, (type & mtx_recursive) != 0 ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
  const int rc = pthread_mutex_init(M(m), &attr);
  pthread_mutexattr_destroy(&attr);
  return ToThrd(rc);
}

int mtx_lock(mtx_t* m) { return ToThrd(pthread_mutex_lock(M(m))); }
int mtx_unlock(mtx_t* m) { return ToThrd(pthread_mutex_unlock(M(m))); }
void mtx_destroy(mtx_t* m) { pthread_mutex_destroy(M(m)); }

int cnd_init(cnd_t* c) { return ToThrd(pthread_cond_init(C(c), nullptr)); }
int cnd_signal(cnd_t* c) { return ToThrd(pthread_cond_signal(C(c))); }
int cnd_broadcast(cnd_t* c) { return ToThrd(pthread_cond_broadcast(C(c))); }
int cnd_wait(cnd_t* c, mtx_t* m) { return ToThrd(pthread_cond_wait(C(c), M(m))); }
int cnd_timedwait(cnd_t* c, mtx_t* m, const struct timespec* deadline) {
  return ToThrd(pthread_cond_timedwait(C(c), M(m), deadline));
}
void cnd_destroy(cnd_t* c) { pthread_cond_destroy(C(c)); }

void call_once(once_flag* flag, void (*func)()) {
  pthread_once(reinterpret_cast<pthread_once_t*>(flag), func);
}

// The sanitizer's hook for built-in suppressions.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
const char* __tsan_default_suppressions() { return "called_from_lib:librdkafka.so.1\n"; }

}  // extern "C"
