#pragma once

#include <chrono>
#include <optional>

namespace app {

/// Tells systemd how the service is doing (its notification protocol, as sd_notify speaks it):
/// ready once started, stopping at the stop banner, and alive while the message path runs.
/// Outside systemd (no NOTIFY_SOCKET) every call does nothing. Thread-safe: each call is one
/// datagram.
namespace service_manager {

void NotifyReady();
void NotifyStopping();

/// How often the watchdog wants to hear from the service: half of the unit's WatchdogSec
/// (WATCHDOG_USEC), or nothing when systemd watches nothing or another process (WATCHDOG_PID).
std::optional<std::chrono::microseconds> WatchdogPingInterval();

/// One "still alive" to the watchdog; only ever sent from the loop whose progress it vouches
/// for.
void NotifyWatchdog();

}  // namespace service_manager
}  // namespace app
