#pragma once

// Hub connectivity: "hub_offline" waits out short drops before it is reported, and "hub_online"
// is reported only after an offline report went out.

#include <cstdint>
#include <functional>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "events/catalogue.hpp"
#include "notification/conn_timer.hpp"

namespace notification {

/// The hub's cloud connectivity as the engine sees it, and the delay of its offline report.
/// The delay's expiry is posted to the engine's thread and decided there, so a "hub_online"
/// taken in before it always cancels it: no offline report can follow the online event.
///
/// Thread-safety: `onlineOfflineHysteresis`, `Stop` and the posted expiry run on the engine's
/// thread; `Online` and `Started` may be read from any thread. Destroying the delay cancels a
/// pending offline report and waits for the delay's thread.
class OfflineDelay {
 public:
  /// Sends one hub event's report.
  using Report = std::function<base::Error()>;

  /// `delay` in seconds; the hub counts as online. `clock` must outlive the delay; `post` runs
  /// the expiry on the engine's thread (empty: on the delay's own thread).
  OfflineDelay(std::int32_t delay, base::Clock& clock, ConnTimer::Post post);

  /// Handles "hub_offline" or "hub_online" (`alarm`): starts the delay whose expiry calls
  /// `report`, cancels it, or calls `report` at once for the end of a reported drop.
  void onlineOfflineHysteresis(const events::Alarm& alarm, Report report);

  /// Cancels a pending offline report and waits for the delay's thread.
  void Stop() { timer_.StopTimer(); }

  bool Online() const { return timer_.Online(); }
  /// True while an offline report waits.
  bool Started() const { return timer_.Started(); }

 private:
  ConnTimer timer_;
};

}  // namespace notification
