#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace korvu::testing {

// Waits at most `timeout` for the child `pid` to end; returns its wait status, or -1 when it
// is still running (or is no child of this process). A test helper never waits unbounded,
// so a child that hangs fails the test instead of hanging it.
inline int WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Sends `sig` and waits at most `timeout`; a child still running then gets SIGKILL and a
// further bounded wait. Returns the wait status (-1 if it never ended); `graceful` says
// whether it ended on `sig` alone.
inline int EndChild(pid_t pid, int sig, std::chrono::milliseconds timeout, bool* graceful = nullptr) {
  ::kill(pid, sig);
  int status = WaitChild(pid, timeout);
  if (graceful != nullptr) *graceful = status != -1;
  if (status == -1 && sig != SIGKILL) {
    ::kill(pid, SIGKILL);
    status = WaitChild(pid, std::chrono::seconds(10));
  }
  return status;
}

}  // namespace korvu::testing
