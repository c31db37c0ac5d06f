#pragma once

#include <chrono>

#include "base/event.hpp"

namespace base {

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
};

/// The real clocks; lives for the whole process.
Clock& SystemClock();

}  // namespace base
