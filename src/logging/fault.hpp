#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace logging {

/// The current call stack, one frame per line.
std::string StackTrace();

/// Logs an unexpected fault of the loop `name` the way the service reports every such fault:
/// "panic in <name>: <fault>" and a line with the stack, both at error level.
void LogPanic(std::string_view name, std::string_view fault);

/// Runs a long-running loop; a fault escaping it is logged with `LogPanic` and raised again,
/// which ends the process (the service relies on being restarted from outside).
template <typename F>
void RunLoop(std::string_view name, F&& loop) {
  try {
    loop();
  } catch (const std::exception& e) {
    LogPanic(name, e.what());
    throw;
  } catch (...) {
    LogPanic(name, "unknown fault");
    throw;
  }
}

}  // namespace logging
