#include "logging/fault.hpp"

#include <execinfo.h>

#include <cstdlib>

#include "logging/logger.hpp"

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

void LogPanic(std::string_view name, std::string_view fault) {
  logging::Errorf("panic in %s: %s", name, fault);
  logging::Errorf("%s", StackTrace());
}

}  // namespace logging
