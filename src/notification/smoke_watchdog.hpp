#pragma once

// Smoke watchdog findings, filtered by the kind of area the sensor is in.

#include "notification/analysis_context.hpp"

namespace notification {

/// A finding of the watchdog: names the sensor (device identifier and service address) and the
/// event, and lets it through when the sensor's area wants to hear of it. Reported directly.
bool handleGrimHound(Context& ctx);

}  // namespace notification
