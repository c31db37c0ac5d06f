// Door locks, keypad codes and lock alarms.

#include "notification/notification.hpp"

namespace notification {

bool Notification::handleDoorLock(kora::ExtendedKoraMsg&) {
  // Not handled yet: no door lock report is recognised.
  return false;
}

bool Notification::handleUserCode(kora::ExtendedKoraMsg&) {
  // Not handled yet: no keypad code event is recognised.
  return false;
}

bool Notification::handleAlarmLock(kora::ExtendedKoraMsg&) {
  // Not handled yet: no lock alarm is recognised.
  return false;
}

}  // namespace notification
