#pragma once

// Hub connectivity: "hub_offline" waits out short drops before it is reported, and "hub_online"
// is reported only after an offline report went out.

#include <cstdint>
#include <functional>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "events/catalogue.hpp"
#include "notification/conn_timer.hpp"
#include "notification/decision.hpp"

namespace notification {

/// The hub's cloud connectivity as the engine sees it, and the delay of its offline report.
/// The delay is a timer on the engine's loop, so a "hub_online" taken in before it has run
/// always cancels it: no offline report can follow the online event.
///
/// Thread-safety: none; everything belongs to the engine's loop. Destroying the delay cancels
/// a pending offline report.
class OfflineDelay {
 public:
  /// Sends one hub event's report.
  using Report = std::function<base::Error()>;

  /// `delay` in seconds; the hub counts as online. `clock` and `loop` must outlive the delay.
  OfflineDelay(std::int32_t delay, base::Clock& clock, boost::asio::io_context& loop);

  /// Handles "hub_offline" or "hub_online" (`alarm`): starts the delay whose expiry calls
  /// `report`, cancels it, or calls `report` at once for the end of a reported drop. What
  /// became of the event.
  Decision onlineOfflineHysteresis(const events::Alarm& alarm, Report report);

  /// Cancels a pending offline report.
  void Stop() { timer_.StopTimer(); }

  bool Online() const { return timer_.Online(); }
  /// True while an offline report waits.
  bool Started() const { return timer_.Started(); }

 private:
  ConnTimer timer_;
};

}  // namespace notification
