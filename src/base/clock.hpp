#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/event.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace base {

/// A wait armed on an event loop by `Clock::After`. Cancelling it, or dropping it, makes sure
/// its task does not run; both belong to the loop's thread, and both are harmless once the task
/// ran.
class LoopTimer {
 public:
  virtual ~LoopTimer() = default;
  virtual void Cancel() = 0;
};

/// The seam through which everything that waits for minutes in production reads time, so
/// tests can run it in simulated or shortened time. Production: `SystemClock()`.
class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  /// Monotonic time, for durations and deadlines.
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  /// Wall-clock time, for timestamps.
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
  /// Sleeps for `d`; returns true early when `stop` (may be null) is raised.
  virtual bool SleepFor(Duration d, const Event* stop) = 0;
  /// Runs `task` on `loop` once `d` has passed in this clock's time; called on the loop's
  /// thread. The loop's timers in production; tests fire them when they move the time.
  [[nodiscard]] virtual std::unique_ptr<LoopTimer> After(boost::asio::io_context& loop, Duration d,
                                                         std::function<void()> task);
};

/// The real clocks; lives for the whole process.
Clock& SystemClock();

}  // namespace base
