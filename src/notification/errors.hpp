#pragma once

// The engine's sentinel errors, compared by identity (`Error::Is`).

#include "base/error.hpp"

namespace notification {

/// A handler chose to drop the message without a word.
extern const base::Error errIgnore;
/// The analysis let a message through without naming its event.
extern const base::Error errUnsupportedAlarm;
/// The message cannot be tied to a device, and its event needs one.
extern const base::Error errDeviceNotFound;

}  // namespace notification
