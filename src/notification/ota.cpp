// Firmware update events.

#include "notification/notification.hpp"

namespace notification {

bool Notification::handleOTA(kora::ExtendedKoraMsg&) {
  // Not handled yet: no firmware update event is recognised.
  return false;
}

}  // namespace notification
