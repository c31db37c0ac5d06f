// Repeat suppression: a state is reported when it changes; a few security events may come again
// after a pause, and smoke and flood never start with "cleared".

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include "logging/logger.hpp"
#include "notification/notification.hpp"

namespace notification {
namespace {

using events::Alarm;
using events::LookupEvent;

// The security events a user must hear about again if they persist.
constexpr std::array<std::string_view, 4> kMonitoredEvents = {"lock_jammed", "access_denied",
                                                              "lock_tampered", "tamper_force_open"};

constexpr std::chrono::duration<double, std::ratio<60>> kRepeatWindow{10.0};

bool IsMonitored(std::string_view alarm) {
  return std::find(kMonitoredEvents.begin(), kMonitoredEvents.end(), alarm) !=
         kMonitoredEvents.end();
}

// Address, alarm name and state together identify an entry, so the same alarm on two devices is
// timed separately.
bool Same(const DeviceEvents& e, const Alarm& alarm, const std::string& state,
          const std::string& address) {
  return e.Address == address && e.Alarm == alarm && e.State == state;
}

}  // namespace

// Decides whether the alarm differs from what current holds, comparing the catalogue's Type and
// State and not the alarm names. Without a match it is new, and a monitored alarm gets its time
// recorded. A match is a duplicate, which passes only if allowSameStateEvent finds a recorded time
// that is old enough.
bool Notification::isStateNew(const Alarm& alarm, const std::vector<Alarm>& current,
                              const std::string& address) {
  const events::Sensor& event = LookupEvent(alarm);
  for (const Alarm& known : current) {
    const events::Sensor& was = LookupEvent(known);
    if (was.Type != event.Type || was.State != event.State) continue;
    logging::Infof("[not] Alarm=%s duplicated", event.Type);
    auto [list, allowed] =
        allowSameStateEvent(std::move(TempStateEvents), alarm, event.State, address);
    // The list was moved into the call, so it must be put back before returning, or the recorded
    // times would be lost.
    TempStateEvents = std::move(list);
    return allowed;
  }
  TempStateEvents = addMonitoredEvents(std::move(TempStateEvents), alarm, event.State, address);
  return true;
}

// Works on a list passed by value and hands it back with the verdict, leaving the member to the
// caller. A duplicate with no recorded entry is refused.
std::pair<std::vector<DeviceEvents>, bool> Notification::allowSameStateEvent(
    std::vector<DeviceEvents> list, const Alarm& alarm, const std::string& state,
    const std::string& address) const {
  const auto now = clock_.Now();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (!Same(*it, alarm, state, address)) continue;
    if (!IsMonitored(alarm)) return {std::move(list), false};
    if (now - it->Time >= kRepeatWindow) {
      logging::Infof("[not] Allowing sending duplicate event according to the rules");
      // The entry goes with the repeat it allowed, so one recorded time lets one duplicate
      // through.
      list.erase(it);
      return {std::move(list), true};
    }
  }
  return {std::move(list), false};
}

// Keeps at most one entry for each address, alarm and state, and returns the list unchanged for
// alarms that are not monitored.
std::vector<DeviceEvents> Notification::addMonitoredEvents(std::vector<DeviceEvents> list,
                                                           const Alarm& alarm,
                                                           const std::string& state,
                                                           const std::string& address) const {
  if (!IsMonitored(alarm)) return list;
  // An entry already there keeps its time: the window counts from the first occurrence.
  for (const DeviceEvents& e : list) {
    if (Same(e, alarm, state, address)) return list;
  }
  logging::Infof("[not] Adding monitored event");
  list.push_back(DeviceEvents{clock_.Now(), alarm, state, address});
  return list;
}

// Refuses alarms the catalogue does not know before looking them up, then holds back a first
// "cleared" of flood or smoke. With nothing known, a smoke "cleared" is refused; with a smoke
// alarm of another state in current, it passes.
bool Notification::isInitialAllowed(const Alarm& alarm, const std::vector<Alarm>& current) const {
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
      // The first known alarm of this type settles the matter: another state is a real change, and
      // the same state only marks the type as seen.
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
