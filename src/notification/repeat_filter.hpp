#pragma once

// Repeat suppression: a state is reported when it changes; a few security events may come again
// after a pause, and smoke and flood never start with "cleared".

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "events/catalogue.hpp"
#include "notification/device_events.hpp"

namespace notification {

/// Decides whether an event is new for its device, and remembers the monitored security events
/// that may be reported again once ten minutes have passed since their first occurrence. The
/// states a device is in come from the hub data; only the monitored occurrences live here.
///
/// Thread-safety: none. The engine is driven from one thread (the service's event loop), so the
/// memory is neither locked nor shared. `clock` must outlive the filter.
class RepeatFilter {
 public:
  explicit RepeatFilter(base::Clock& clock) : clock_(clock) {}

  /// True when `alarm` is not a state the device is already in (`current`), or when it is a
  /// monitored event at `address` whose window has passed; that memory is then used up.
  bool isStateNew(const events::Alarm& alarm, const std::vector<events::Alarm>& current,
                  const std::string& address);
  /// False for an unknown event, and for a first "cleared" of smoke or flood: a device never
  /// seen alarming has nothing to clear.
  bool isInitialAllowed(const events::Alarm& alarm,
                        const std::vector<events::Alarm>& current) const;

  /// The remembered occurrences, oldest first.
  const std::vector<DeviceEvents>& Remembered() const { return events_; }

 private:
  bool allowSameStateEvent(const events::Alarm& alarm, const std::string& state,
                           const std::string& address);
  void addMonitoredEvents(const events::Alarm& alarm, const std::string& state,
                          const std::string& address);

  base::Clock& clock_;
  std::vector<DeviceEvents> events_;  // in insertion order
};

}  // namespace notification
