// Turning hub core changes of devices that are not on the bus into bus reports.

#include "notification/notification.hpp"

namespace notification {

LegacyConversion Notification::convertLegacyMessage(const tesselkit::model::TesselMsg&) {
  // No conversion rows are applied yet: nothing converts.
  return {};
}

}  // namespace notification
