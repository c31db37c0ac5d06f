#pragma once

// The engine's sentinel errors, compared by identity (`Error::Is`).

#include <string>

#include "base/error.hpp"
#include "notification/decision.hpp"

namespace notification {

/// A handler chose to drop the message without a word.
extern const base::Error errIgnore;
/// The analysis let a message through without naming its event.
extern const base::Error errUnsupportedAlarm;
/// The message cannot be tied to a device, and its event needs one.
extern const base::Error errDeviceNotFound;

/// What sending `event`'s report came to: reported, or why not. `unnamed` is what the analysis
/// knew of an event it could not name.
Decision SendDecision(const base::Error& err, const std::string& event,
                      const Decision& unnamed = {});

}  // namespace notification
