#pragma once

// Door locks, keypad codes and lock alarms. Access events carry who or what operated the lock
// as the report's properties.

#include "notification/analysis_context.hpp"

namespace notification {

/// The lock's door and bolt; the verdict goes on to the repeat filter.
bool handleDoorLock(Context& ctx);
/// Keypad code events, reported as they come.
bool handleUserCode(Context& ctx);
/// Lock alarms, reported as they come.
bool handleAlarmLock(Context& ctx);

}  // namespace notification
