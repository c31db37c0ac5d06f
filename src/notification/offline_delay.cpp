#include "notification/offline_delay.hpp"

#include <utility>

#include "logging/logger.hpp"

namespace notification {

OfflineDelay::OfflineDelay(std::int32_t delay, base::Clock& clock, boost::asio::io_context& loop)
    : timer_(delay, clock, loop) {}

void OfflineDelay::onlineOfflineHysteresis(const events::Alarm& alarm, Report report) {
  const bool online = timer_.Online();
  const bool started = timer_.Started();
  if (alarm == "hub_online") {
    logging::Infof("HubOnline evt timer=%t online=%t", started, online);
    if (started) {
      // The drop was shorter than the delay: the hub never counted as offline.
      timer_.StopTimer();
      return;
    }
    if (online) {
      logging::Infof("<HubOfflineTimer> Unexpected online event");
      return;
    }
    logging::Infof("<HubOfflineTimer> Send online evt");
    timer_.SetOnline(true);
    if (base::Error err = report()) {
      logging::Errorf("Send online notif err: %v", err);
    }
    return;
  }

  logging::Infof("HubOffline evt timer=%t online=%t", started, online);
  if (!online || started) return;
  timer_.StartTimer([this, report = std::move(report)] {
    timer_.SetOnline(false);
    logging::Infof("<HubOfflineTimer> Send offline evt");
    if (base::Error err = report()) {
      logging::Errorf("Send offline notif err: %v", err);
    }
  });
}

}  // namespace notification
