#pragma once

// The one way a loop or task reports a fault it did not expect. The service relies on being
// restarted from outside, so most callers raise the fault again and the process ends; the few
// that handle one message at a time absorb it and go on.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "logging/logger.hpp"

namespace logging {

/// The current call stack, one frame per line.
std::string StackTrace();

/// How a fault is written: the first line's format, given the task's name and the fault's
/// text, and the level of the stack line that follows; and, for `RunLoop`, what it is raised
/// again as (empty: the original fault itself).
struct FaultStyle {
  std::string_view format = "panic in %s: %s";
  Level stack_level = Level::kError;
  std::string_view raise_as{};
};

/// The hub core client's tasks: "[tess] panic in <name>: <fault>", the stack at info level,
/// raised again as "printStackOnRecover" with the original nested inside.
inline constexpr FaultStyle kHubCoreFault{"[tess] panic in %s: %s", Level::kInfo,
                                          "printStackOnRecover"};

/// Logs a fault of the loop or task `name` in `style` (by default "panic in <name>: <fault>"
/// and a line with the stack, both at error level).
void LogPanic(std::string_view name, std::string_view fault, const FaultStyle& style = {});

/// The text of a fault: what() of an exception, "unknown fault" for anything else.
std::string FaultText(const std::exception_ptr& fault);

/// Whether `fault` was already logged by a guard on this thread (an inner task's, whose fault
/// then passes the loop that runs the task); marks it as logged from now on.
bool AlreadyLogged(const std::exception_ptr& fault);

/// Runs `task`. A fault escaping it is logged with `LogPanic` and handed back unchanged;
/// nothing when the task ended normally. The caller decides: raise it again
/// (`std::rethrow_exception`), which ends the process, or absorb it. A fault that an inner
/// guard on the same thread has logged already is handed back without a second report: tasks
/// run as handlers of one event loop, whose own guard sees their faults too.
template <typename F>
std::exception_ptr Guard(std::string_view name, F&& task, const FaultStyle& style = {}) {
  try {
    task();
    return nullptr;
  } catch (...) {
    std::exception_ptr fault = std::current_exception();
    if (!AlreadyLogged(fault)) LogPanic(name, FaultText(fault), style);
    return fault;
  }
}

/// Raises a std::runtime_error with `text`, the original fault nested inside it.
[[noreturn]] void RaiseAs(const std::exception_ptr& fault, std::string_view text);

/// Runs a long-running loop or task; a fault escaping it is logged and raised again (as the
/// style says), which ends the process.
template <typename F>
void RunLoop(std::string_view name, F&& loop, const FaultStyle& style = {}) {
  if (std::exception_ptr fault = Guard(name, std::forward<F>(loop), style)) {
    if (!style.raise_as.empty()) RaiseAs(fault, style.raise_as);
    std::rethrow_exception(fault);
  }
}

}  // namespace logging
