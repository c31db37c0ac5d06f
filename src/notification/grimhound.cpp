// Smoke watchdog findings, filtered by the kind of area the sensor is in.

#include "notification/notification.hpp"

namespace notification {

bool Notification::handleGrimHound(kora::ExtendedKoraMsg&) {
  // Not handled yet: the area filter decides who may hear about a finding, and without it no
  // finding is reported.
  return false;
}

}  // namespace notification
