#pragma once

#include <chrono>
#include <string>

namespace app {

inline constexpr const char* kVersion = "1.8.3";

/// How long the stop banner waits before the process ends: the only grace period the router
/// and the bus transport get to stop their parts.
inline constexpr std::chrono::seconds kStopPause{2};

/// The whole life of the process: start steps in order, wait for the shutdown signal, stop.
/// Returns the exit status.
int Run();

}  // namespace app
