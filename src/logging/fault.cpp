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

void RaiseAs(const std::exception_ptr& fault, std::string_view text) {
  try {
    std::rethrow_exception(fault);
  } catch (...) {
    std::throw_with_nested(std::runtime_error(std::string(text)));
  }
}

}  // namespace logging
