#pragma once

// Turning hub core changes of devices that are not on the bus into bus reports, so that the
// ordinary analysis can judge them.

#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "korakit/message.hpp"
#include "tesselkit/model/model.hpp"

namespace notification {

/// What the legacy conversion makes of a hub core device message: a bus message as if the
/// device had sent it, and the device it is about. `Found` is false when nothing converts.
struct LegacyConversion {
  korakit::KoraMessage Message;
  int DeviceID = 0;
  bool Found = false;
  base::Error Err;
};

/// Converts the first changed attribute of the message's first device that a row of `rows`
/// (the configured legacy events) applies to.
LegacyConversion convertLegacyMessage(const tesselkit::model::TesselMsg& msg,
                                      const std::vector<config::LegacyEvent>& rows);

}  // namespace notification
