/*
 * Holds back the report of a lost hub connection until a delay has run, and reports the return
 * only if the hub had come to count as offline. The timer's Started and Online flags decide the
 * outcome of each event. A delayed report runs from the timer's callback, so its failure is logged
 * and not returned.
 */
#include "notification/offline_delay.hpp"

#include <utility>

#include "logging/logger.hpp"
#include "notification/errors.hpp"

namespace notification {

OfflineDelay::OfflineDelay(std::int32_t delay, base::Clock& clock, boost::asio::io_context& loop)
    : timer_(delay, clock, loop) {}

Decision OfflineDelay::onlineOfflineHysteresis(const events::Alarm& alarm, Report report) {
  const bool online = timer_.Online();
  const bool started = timer_.Started();
  if (alarm == "hub_online") {
    logging::Infof("HubOnline evt timer=%t online=%t", started, online);
    if (started) {
      // The drop was shorter than the delay: the hub never counted as offline.
      timer_.StopTimer();
      return {Reason::kDelayCancelled, {}};
    }
    if (online) {
      logging::Infof("<HubOfflineTimer> Unexpected online event");
      return {Reason::kRepeat, alarm};
    }
    logging::Infof("<HubOfflineTimer> Send online evt");
    // Set before sending, so the hub counts as online even if the report fails.
    timer_.SetOnline(true);
    base::Error err = report();
    if (err) logging::Errorf("Send online notif err: %v", err);
    return SendDecision(err, alarm);
  }

  logging::Infof("HubOffline evt timer=%t online=%t", started, online);
  // A second offline event does not restart the wait: with a delay of 60 seconds, events at 0 and
  // 40 still lead to one report at 60.
  if (!online || started) return {Reason::kRepeat, alarm};
  timer_.StartTimer([this, report = std::move(report)] {
    timer_.SetOnline(false);
    logging::Infof("<HubOfflineTimer> Send offline evt");
    if (base::Error err = report()) {
      logging::Errorf("Send offline notif err: %v", err);
    }
  });
  return {Reason::kDelayed, {}};
}

}  // namespace notification
