#pragma once

#include <chrono>
#include <string>

#include "base/clock.hpp"

namespace app {

/// The release, set in the top-level CMakeLists.txt (the packages carry the same number).
inline constexpr const char* kVersion = AK_VERSION_TEXT;

/// How long the stop banner waits before the process ends: the only grace period the router
/// and the bus transport get to stop their parts.
inline constexpr std::chrono::seconds kStopPause{2};

/// The whole life of the process: start steps in order, wait for the shutdown signal, stop.
/// Returns the exit status. `clock` is read for the start steps' waits (the broker's start
/// attempts and the hub core's readiness wait); the service binary keeps the system clock.
int Run(base::Clock& clock = base::SystemClock());

}  // namespace app
