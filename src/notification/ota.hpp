#pragma once

// Firmware update events.

#include "notification/analysis_context.hpp"

namespace notification {

/// The start and the end of an update; the verdict goes on to the repeat filter.
bool handleOTA(Context& ctx);

}  // namespace notification
