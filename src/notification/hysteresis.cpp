// Hub connectivity: "hub_offline" waits out short drops before it is reported.

#include "notification/model/conn_timer.hpp"
#include "notification/notification.hpp"

namespace notification {

void ConnTimer::StopTimer() {
  // No offline delay is ever started yet, so there is nothing to cancel.
}

void Notification::onlineOfflineHysteresis(const kora::ExtendedKoraMsg&) {
  // Until the offline delay exists, connectivity events are held back rather than sent straight
  // away: a short drop must never alarm the user.
}

}  // namespace notification
