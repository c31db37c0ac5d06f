/*
 * Turns an alarm report into the event name left in msg.AlarmName. handleAlarm settles a silenced
 * fire alarm first, then requires a status, then treats the two events whose inactive side is
 * special, and looks the others up in a table. Each path that finds no name records a reason with
 * ctx.Drop. An empty error lets the caller go on even without a name, while errIgnore asks it to
 * stop without logging a failure.
 */
#include "notification/alarm.hpp"

#include <map>
#include <string>
#include <string_view>

#include "base/gofmt.hpp"
#include "logging/logger.hpp"
#include "notification/errors.hpp"

namespace notification {
namespace {

// One table row: the name for an alarm that is on, and the name for any other status.
struct AlarmEvents {
  const char* active;
  const char* inactive;
};

// Events whose inactive side is special ("smoke_test", "tamper_invalid_code") are handled
// before this table is read.
const std::map<std::string, AlarmEvents, std::less<>>& AlarmTable() {
  // Three rows share "tamper_safe", so that name alone does not tell which alarm has ended.
  static const std::map<std::string, AlarmEvents, std::less<>> table{
      {"CO", {"gas_CO", "gas_CO_ok"}},
      {"CO2", {"gas_CO2", "gas_CO2_ok"}},
      {"leak", {"flood_detected", "flood_cleared"}},
      {"test", {"gas_test", "gas_test_ok"}},
      {"smoke", {"smoke_detected", "smoke_cleared"}},
      {"replace", {"gas_replace", "gas_replace_ok"}},
      {"overheat", {"heat_overheated", "heat_overheated_ok"}},
      {"temp_rise", {"heat_temp_rise", "heat_temp_rise_ok"}},
      {"underheat", {"heat_underheated", "heat_underheated_ok"}},
      {"low_battery", {"low_battery", "low_battery_safe"}},
      {"tamper_force_open", {"tamper_force_open", "tamper_safe"}},
      {"3_min_lock_cleared", {"lock_keypad_unblocked", "tamper_safe"}},
      {"toxic_gas_detected", {"gas_toxic", "gas_toxic_ok"}},
      {"combust_gas_detected", {"gas_combust", "gas_combust_ok"}},
      {"tamper_removed_cover", {"tamper", "tamper_safe"}},
  };
  return table;
}

// Devices spell "on" in two ways; anything else, "active" included, is off.
bool IsActive(std::string_view status) { return status == "activ" || status == "true"; }

}  // namespace

base::Error handleAlarm(Context& ctx) {
  kora::ExtendedKoraMsg& msg = ctx.msg;
  auto value = msg.Message.GetStrMapValue();
  if (!value) {
    ctx.Drop(Reason::kParseError, "expected str_map");
    return base::Errorf("error parsing alarm message: %w", value.error());
  }
  const auto event_it = value->find("event");
  if (event_it == value->end()) {
    ctx.Drop(Reason::kParseError, "no event");
    return base::Error::New("no event field");
  }
  const std::string& event = event_it->second;

  // A silenced fire alarm carries no status, so it is recognised before the status is needed.
  if (msg.Message.Service == "alarm_fire" && event == "silenced") {
    std::string by;
    // Without properties `by` stays empty and ends in the unknown case below.
    if (msg.Message.Properties) by = msg.Message.Properties->GetStringValue("silenced_by").first;
    if (by == "button") {
      msg.AlarmName = "fire_suppressed_button";
      return {};
    }
    if (by == "sensor") {
      msg.AlarmName = "fire_suppressed_sensor";
      return {};
    }
    if (by == "command") {
      // The user silenced it from an app and needs no word about it.
      msg.AlarmName = "fire_suppressed_command";
      logging::Infof("[not] Fire suppressed by commandCmd");
      ctx.Drop(Reason::kIgnored, "fire silenced from the app");
      return errIgnore;
    }
    logging::Warnf("[not] Unknown silenced_by value: %v", by);
    ctx.Drop(Reason::kUnsupportedEvent, "silenced by " + by);
    return errIgnore;
  }

  const auto status_it = value->find("status");
  if (status_it == value->end()) {
    ctx.Drop(Reason::kParseError, "no status");
    return base::Errorf("missing status in alarm message: %w", errUnsupportedAlarm);
  }
  const std::string& status = status_it->second;
  const bool active = IsActive(status);

  if (event == "smoke_test") {
    if (active) {
      msg.AlarmName = "smoke_test";
    } else {
      logging::Warnf("[not] smoke_test without status");
      ctx.Drop(Reason::kUnsupportedEvent, "smoke_test " + status);
    }
    // The inactive test returns success too, without setting a name; the tail then refuses an
    // empty name and keeps the reason recorded above.
    return {};
  }
  if (event == "tamper_invalid_code") {
    if (!active) {
      ctx.Drop(Reason::kIgnored, "tamper_invalid_code " + status);
      return errIgnore;
    }
    msg.AlarmName = "access_denied";
    // Replaces the properties the message came with, so anything needed from them has to be read
    // before this.
    msg.Message.Properties = korakit::Props{{"permission", "denied"}, {"identification", "key"}};
    return {};
  }
  // For example, "leak" with "activ" gives "flood_detected", and with "false" it gives
  // "flood_cleared".
  if (auto row = AlarmTable().find(event); row != AlarmTable().end()) {
    msg.AlarmName = active ? row->second.active : row->second.inactive;
    return {};
  }
  logging::Warnf("[not] Unknown alarm event=%s status=%v", event, status);
  ctx.Drop(Reason::kUnsupportedEvent, event + " " + status);
  // An unknown event is not an error to the caller: it goes on without a name from here, with the
  // event and status kept as the drop reason.
  return {};
}

}  // namespace notification
