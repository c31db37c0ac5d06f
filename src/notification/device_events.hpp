#pragma once

#include <chrono>
#include <string>

#include "events/catalogue.hpp"

namespace notification {

/// One remembered occurrence of an event that may be reported again after a pause.
struct DeviceEvents {
  std::chrono::steady_clock::time_point Time;  // when it was first remembered
  events::Alarm Alarm;
  std::string State;    // the event's catalogue state
  std::string Address;  // the message's resource address
};

}  // namespace notification
