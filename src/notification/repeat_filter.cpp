/*
 * Decides whether an alarm is worth reporting given the alarms already known for its device.
 * isInitialAllowed refuses unknown alarms and a first "cleared" of flood or smoke, and changes
 * nothing. isStateNew refuses repeats of a known state, except monitored alarms whose recorded
 * time lies far enough back. It both reads and updates events_, so asking twice about one message
 * can give two different answers.
 */
#include "notification/repeat_filter.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "logging/logger.hpp"

namespace notification {
namespace {

using events::Alarm;
using events::LookupEvent;

// The security events a user must hear about again if they persist.
constexpr std::array<std::string_view, 4> kMonitoredEvents = {"lock_jammed", "access_denied",
                                                              "lock_tampered", "tamper_force_open"};

// The unit is a minute held as a double, so this is 600 seconds; the comparison includes the limit
// itself.
constexpr std::chrono::duration<double, std::ratio<60>> kRepeatWindow{10.0};

bool IsMonitored(std::string_view alarm) {
  return std::find(kMonitoredEvents.begin(), kMonitoredEvents.end(), alarm) !=
         kMonitoredEvents.end();
}

bool Same(const DeviceEvents& e, const Alarm& alarm, const std::string& state,
          const std::string& address) {
  return e.Address == address && e.Alarm == alarm && e.State == state;
}

}  // namespace

// Matching uses the catalogue's Type and State, so two alarm names that share both count as
// duplicates. The recorded times are kept by alarm name, however, so a duplicate under another
// name finds no entry of its own and is refused unless one was recorded earlier.
bool RepeatFilter::isStateNew(const Alarm& alarm, const std::vector<Alarm>& current,
                              const std::string& address) {
  const events::Sensor& event = LookupEvent(alarm);
  for (const Alarm& known : current) {
    const events::Sensor& was = LookupEvent(known);
    if (was.Type != event.Type || was.State != event.State) continue;
    logging::Infof("[not] Alarm=%s duplicated", event.Type);
    return allowSameStateEvent(alarm, event.State, address);
  }
  addMonitoredEvents(alarm, event.State, address);
  return true;
}

// Lets a duplicate through only when a monitored alarm has an entry at least as old as the window.
// Recorded at minute 0, it is refused at minute 4 and allowed at minute 10.
bool RepeatFilter::allowSameStateEvent(const Alarm& alarm, const std::string& state,
                                       const std::string& address) {
  const auto now = clock_.Now();
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (!Same(*it, alarm, state, address)) continue;
    if (!IsMonitored(alarm)) return false;
    if (now - it->Time >= kRepeatWindow) {
      logging::Infof("[not] Allowing sending duplicate event according to the rules");
      // Erasing invalidates the iterator, so the loop must be left at once. The next entry for
      // this alarm is recorded when isStateNew again finds no match.
      events_.erase(it);
      return true;
    }
  }
  return false;
}

// Called for states that are new, so the time stored is the one from which later duplicates are
// measured.
void RepeatFilter::addMonitoredEvents(const Alarm& alarm, const std::string& state,
                                      const std::string& address) {
  if (!IsMonitored(alarm)) return;
  // An entry already there keeps its time: the window counts from the first occurrence.
  for (const DeviceEvents& e : events_) {
    if (Same(e, alarm, state, address)) return;
  }
  logging::Infof("[not] Adding monitored event");
  events_.push_back(DeviceEvents{clock_.Now(), alarm, state, address});
}

// Types other than flood and smoke pass once the catalogue knows the alarm, whatever current
// holds.
bool RepeatFilter::isInitialAllowed(const Alarm& alarm, const std::vector<Alarm>& current) const {
  if (!events::HasEvent(alarm)) {
    logging::Errorf("[not] Unknown alarm type!");
    return false;
  }
  const events::Sensor& event = LookupEvent(alarm);
  if (event.Type == "flood" || event.Type == "smoke") {
    bool seen = false;
    for (const Alarm& known : current) {
      const events::Sensor& was = LookupEvent(known);
      if (was.Type != event.Type) continue;
      // A known alarm of the same type in another state makes this a change, so even "cleared" may
      // go out. The same state only marks the type as seen; judging repeats is left to isStateNew.
      if (was.State != event.State) return true;
      seen = true;
      break;
    }
    // A device never seen alarming has nothing to clear.
    if (!seen && event.State == "cleared") {
      logging::Infof("%s", event.State);
      logging::Infof("[not] This is initial 'cleared' alarm, DO NOT SEND!");
      return false;
    }
  }
  logging::Infof("[not] Initial='%v' is allowed sending alarm='%s'", alarm, event.Type);
  return true;
}

}  // namespace notification
