/*
 * Runs a callable behind a catch-all and reports what escapes it, with a rethrow-based helper
 * turning the captured exception into text.
 */
#include "log/try_catch.h"

#include <unistd.h>

#include "log/async_writer.h"
#include "log/logger.h"
#include "util/stacktrace.h"

namespace korvu::log {

std::string ExceptionText(const std::exception_ptr& e) {
  try {
    // Rethrowing is how the type-erased pointer gets matched by type; `e` must not be null.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

void TryCatch(const std::function<void()>& exec,
              const std::function<void(const std::exception_ptr&)>& on_catch) {
  try {
    exec();
    return;
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    Log().Error("执行异常", ExceptionText(e));
    // The frames below this one are already unwound here.
    std::string stack = util::CurrentStack();
    stack += '\n';
    StderrChannel().Write(stack);
    // Calling an empty std::function would throw std::bad_function_call.
    if (on_catch) on_catch(e);
  }
}

void DingLogCatch(std::string_view, std::string_view, int64_t) {}

}  // namespace korvu::log
