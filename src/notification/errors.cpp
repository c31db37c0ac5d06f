/*
 * Defines the sentinel errors and turns the outcome of a send into a Decision.
 */
#include "notification/errors.hpp"

namespace notification {

const base::Error errIgnore = base::Error::New("ignore");
const base::Error errUnsupportedAlarm =
    base::Error::New("DISCARDING the message, no event name, unsupported alarm");
const base::Error errDeviceNotFound = base::Error::New("device was not found");

Decision SendDecision(const base::Error& err, const std::string& event, const Decision& unnamed) {
  if (!err) return {Reason::kReported, event};
  if (err.Is(errDeviceNotFound)) return {Reason::kDeviceNotFound, event};
  // The analysis's own decision is kept when it has one; a default `unnamed` is kNotHandled and
  // falls through to the error's text.
  if (err.Is(errUnsupportedAlarm) && unnamed.reason == Reason::kUnsupportedEvent) return unnamed;
  return {Reason::kUnsupportedEvent, err.text()};
}

}  // namespace notification
