// Deciding, by the message's service, whether a message deserves a report and naming its event.

#include "notification/notification.hpp"

namespace notification {

bool Notification::analyzeMessage(kora::ExtendedKoraMsg&) {
  // No service handler is in place yet, so no message is recognised.
  return false;
}

}  // namespace notification
