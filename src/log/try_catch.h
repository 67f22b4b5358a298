#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace korvu::log {

// The text form of an exception value: what() for std::exception, "unknown exception"
// otherwise.
std::string ExceptionText(const std::exception_ptr& e);

// Runs `exec` under an exception guard. When it throws: logs "执行异常" followed directly by
// the exception text at error level, prints the call stack to standard error, then calls
// `on_catch` (when given) with the exception. Returns normally unless `on_catch` throws.
void TryCatch(const std::function<void()>& exec,
              const std::function<void(const std::exception_ptr&)>& on_catch = nullptr);

// The alert hook for exceptions served by the recovery guard. It does nothing here; an
// installation that wants alerts plugs its notifier in behind this call.
void DingLogCatch(std::string_view service, std::string_view message, int64_t t);

}  // namespace korvu::log
