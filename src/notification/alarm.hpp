#pragma once

// Alarm reports: a map of "event" and "status" from an alarm device, turned into an event name.

#include "base/error.hpp"
#include "notification/analysis_context.hpp"

namespace notification {

/// Names the alarm's event; `errIgnore` for an alarm nobody needs to hear of, another error for
/// a value that cannot be read.
base::Error handleAlarm(Context& ctx);

}  // namespace notification
