#include "logging/fault.hpp"

#include <execinfo.h>

#include <cstdlib>

namespace logging {

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

void LogPanic(std::string_view name, std::string_view fault, const FaultStyle& style) {
  Errorf(style.format, name, fault);
  Logf(style.stack_level, "%s", StackTrace());
}

std::string FaultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

namespace {
// The fault this thread's guards logged last; one at a time is enough, as a fault that is
// raised again ends the process.
thread_local std::exception_ptr tl_logged;
}  // namespace

bool AlreadyLogged(const std::exception_ptr& fault) {
  if (fault && fault == tl_logged) return true;
  tl_logged = fault;
  return false;
}

void RaiseAs(const std::exception_ptr& fault, std::string_view text) {
  try {
    std::rethrow_exception(fault);
  } catch (...) {
    try {
      std::throw_with_nested(std::runtime_error(std::string(text)));
    } catch (...) {
      // Logged with the original: the loops it passes on its way out do not report it again.
      AlreadyLogged(std::current_exception());
      throw;
    }
  }
}

}  // namespace logging
