/*
 * Holds the fixed table that turns an event name into its type, state, severity and identifier,
 * and the lookups over it. The table is built once, on first use, and both lookup functions read
 * that same object, so they agree on which names exist. An unknown name is not an error here: the
 * lookup answers with an empty row, and a separate check tells whether the name is present. The
 * remaining functions supply the text form and type name of a row for formatted output.
 */
#include "events/catalogue.hpp"

#include "base/gofmt.hpp"

namespace events {

// Initialisation of a function-local static is thread-safe, so concurrent first calls still build
// one table. The key is the event name, and its spelling need not match the texts in the row:
// "door_opened" has type "lock" and state "opened". If a name is entered twice, the map silently
// keeps one of the rows, so check for the name before adding it. Identifiers must be checked by
// hand as well, since nothing here detects a reused one. They have gaps, with 34 followed by 36
// and 111 by 113, so a row's position does not give its number.
const EventTable& EventMap() {
  // The identifiers and texts are stored in the timeline and read by apps: never renumber or
  // "fix" a spelling here ("gas_C0" is written with a digit zero, "autlock_on" as it stands).
  static const EventTable table = {
      {"critical_high_temperature", {"temperature", "critical_high", 2, 1}},
      {"high_temperature", {"temperature", "high", 0, 2}},
      {"low_temperature", {"temperature", "low", 0, 3}},
      {"critical_low_temperature", {"temperature", "critical_low", 1, 4}},
      {"normal_temperature", {"temperature", "normal", 0, 5}},
      {"smoke_detected", {"smoke", "detected", 2, 6}},
      {"smoke_cleared", {"smoke", "cleared", 0, 7}},
      {"flood_detected", {"flood", "detected", 2, 8}},
      {"flood_cleared", {"flood", "cleared", 0, 9}},
      {"low_battery", {"battery", "low", 0, 10}},
      {"low_battery_safe", {"battery", "ok", 3, 11}},
      {"tamper", {"tamper", "tampered", 0, 12}},
      {"tamper_safe", {"tamper", "safe", 3, 13}},
      {"contact_lost", {"device", "disconnected", 1, 14}},
      {"contact_established", {"device", "connected", 1, 15}},
      {"motion_detected", {"motion", "detected", 0, 16}},
      {"motion_ok", {"motion", "stopped", 0, 17}},
      {"contact_opened", {"contact", "opened", 0, 18}},
      {"contact_closed", {"contact", "closed", 0, 19}},
      {"fire_escalated", {"fire", "escalated", 2, 20}},
      {"fire_suppressed_button", {"fire", "suppressed_btn", 2, 21}},
      {"heat_overheated", {"heat_over", "high", 2, 22}},
      {"heat_overheated_ok", {"heat_over", "normal", 0, 23}},
      {"heat_temp_rise", {"heat_rise", "high", 0, 24}},
      {"heat_temp_rise_ok", {"heat_rise", "normal", 3, 25}},
      {"heat_underheated", {"heat_under", "low", 0, 26}},
      {"heat_underheated_ok", {"heat_under", "normal", 0, 27}},
      {"gas_CO", {"gas_C0", "CO", 2, 28}},
      {"gas_CO_ok", {"gas_C0", "CO_ok", 0, 29}},
      {"gas_CO2", {"gas_C02", "CO2", 2, 30}},
      {"gas_CO2_ok", {"gas_C02", "CO2_ok", 0, 31}},
      {"gas_combust", {"gas_combust", "combust", 2, 32}},
      {"gas_combust_ok", {"gas_combust", "combust_ok", 0, 33}},
      {"gas_toxic", {"gas_toxic", "toxic", 2, 34}},
      {"gas_toxic_ok", {"gas_toxic", "toxic_ok", 0, 36}},
      {"gas_replace", {"gas_replace", "replace", 2, 37}},
      {"gas_replace_ok", {"gas_replace", "replace_ok", 0, 38}},
      {"gas_test", {"gas_test", "test", 2, 39}},
      {"gas_test_ok", {"gas_test", "test_ok", 0, 40}},
      {"smoke_test", {"smoke_test", "test", 0, 41}},
      {"smoke_test_ok", {"smoke_test", "test_ok", 0, 42}},
      {"barrier_opened", {"barrier", "barrier", 0, 43}},
      {"barrier_closed", {"barrier", "barrier_ok", 0, 44}},
      {"door_locked", {"door_lock", "locked", 0, 45}},
      {"door_unlocked", {"door_lock", "unlocked", 0, 46}},
      {"lock_latch_opened", {"lock", "latch_opened", 0, 47}},
      {"lock_latch_closed", {"lock", "latch_closed", 0, 48}},
      {"door_opened", {"lock", "opened", 0, 49}},
      {"door_closed", {"lock", "closed", 0, 50}},
      {"door_secured", {"lock_secured", "secured", 0, 51}},
      {"door_unsecured", {"lock_secured", "unsecured", 0, 52}},
      {"home_mode_changed", {"mode", "changed", 1, 53}},
      {"device_moved", {"device", "moved", 3, 54}},
      {"hub_online", {"hub", "online", 3, 55}},
      {"hub_offline", {"hub", "offline", 3, 56}},
      {"room_added", {"room", "added", 3, 57}},
      {"room_deleted", {"room", "deleted", 3, 58}},
      {"device_inclusion", {"device", "inclusion", 3, 59}},
      {"device_added", {"device", "added", 3, 60}},
      {"device_exclusion", {"device", "exclusion", 3, 61}},
      {"device_deleted", {"device", "deleted", 3, 62}},
      {"device_renamed", {"device", "renamed", 3, 63}},
      {"temperature_set", {"temperature", "set_to", 3, 64}},
      {"dim_set", {"dim", "set_to", 3, 65}},
      {"shutter_opened", {"shutter", "opened", 3, 66}},
      {"shutter_closed", {"shutter", "closed", 3, 67}},
      {"shutter_set", {"shutter", "set_to", 3, 68}},
      {"shortcut_set", {"shortcut", "set_to", 3, 69}},
      {"autolock_on", {"lock", "autlock_on", 3, 70}},
      {"autolock_off", {"lock", "autolock_off", 3, 71}},
      {"power_on", {"power", "on", 3, 72}},
      {"power_off", {"power", "off", 3, 73}},
      {"custom_message", {"message", "set", 3, 74}},
      {"smoke_sensor_ac_off", {"smoke_ac", "off", 0, 75}},
      {"smoke_sensor_ac_on", {"smoke_ac", "on", 0, 76}},
      {"smoke_sensor_ac_off_60min", {"smoke_ac60", "off", 0, 77}},
      {"smoke_sensor_ac_on_60min", {"smoke_ac60", "on", 0, 78}},
      {"smoke_sensor_tempered_6h", {"smoke_tamper6h", "6h", 0, 79}},
      {"smoke_sensor_tempered_safe_6h", {"smoke_tamper6h", "6h_off", 0, 80}},
      {"smoke_sensor_lost_3h", {"smoke_conn3h", "on", 0, 81}},
      {"smoke_sensor_restored_3h", {"smoke_conn3h", "off", 0, 82}},
      {"smoke_sensor_lost_12h", {"smoke_conn12h", "on", 0, 83}},
      {"smoke_sensor_restored_12h", {"smoke_conn12h", "off", 0, 84}},
      {"smoke_sensor_tempered_12h", {"smoke_tamper12h", "12h", 0, 85}},
      {"smoke_sensor_tempered_safe_12h", {"smoke_tamper12h", "12h_off", 0, 86}},
      {"access_denied", {"access", "denied", 1, 87}},
      {"access_granted", {"access", "granted", 3, 88}},
      {"alias_added", {"access", "added", 3, 89}},
      {"alias_deleted", {"access", "deleted", 3, 90}},
      {"alias_all_deleted", {"access", "all_deleted", 3, 91}},
      {"alias_locked", {"access", "locked", 3, 92}},
      {"fire_suppressed_command", {"fire", "suppressed_cmd", 0, 93}},
      {"fire_suppressed_sensor", {"fire", "suppressed_sensor", 0, 94}},
      {"fire_suppressed_app", {"fire", "suppressed_app", 0, 95}},
      {"fire_deescalated", {"fire", "deescalated", 0, 96}},
      {"door_secure_mode_on", {"door", "secure", 1, 97}},
      {"door_secure_mode_off", {"door", "unsecure", 1, 98}},
      {"tamper_force_open", {"tamper", "force", 0, 99}},
      {"lock_jammed", {"lock_state", "jammed", 0, 100}},
      {"lock_keypad_unblocked", {"lock_state", "unblocked", 0, 101}},
      {"lock_error", {"lock_state", "error", 0, 102}},
      {"manual_unlock", {"lock_event", "unlocked", 3, 103}},
      {"manual_lock", {"lock_event", "locked", 3, 104}},
      {"ota_progress", {"ota", "progress", 3, 105}},
      {"ota_end", {"ota", "end", 3, 106}},
      {"energy_threshold_imminent_limit", {"energy_threshold", "imminent_limit", 1, 107}},
      {"energy_threshold_limit_exceeded", {"energy_threshold", "limit_exceeded", 2, 108}},
      {"energy_threshold_below_limit", {"energy_threshold", "below_limit", 3, 109}},
      {"ota_start", {"ota", "start", 3, 110}},
      {"ota_error", {"ota", "error", 1, 111}},
      {"charger_session_started", {"charger_session", "started", 3, 113}},
      {"charger_smart_session_started", {"charger_session", "started_smart", 3, 114}},
      {"charger_session_finished", {"charger_session", "finished", 3, 115}},
      {"charger_smart_session_finished", {"charger_session", "finished_smart", 3, 116}},
      {"main_meter_missing_measurement", {"main_meter", "missing_measurement", 1, 120}},
      {"e2e_notification_test", {"notification_test", "test", 0, 999}},
      {"", {"", "", 0, 0}},
  };
  // Callers share this one object by reference. It is an unordered map, so iterating over it does
  // not follow the order of the rows above; sort by Id where a stable order matters.
  return table;
}

// Matches the whole name, case included. "flood_detected" gives type "flood", state "detected",
// severity 2 and identifier 8, while "flood" alone gives the empty row with identifier 0. Severity
// belongs to the row and not to the type: "critical_high_temperature" has 2 and
// "critical_low_temperature" has 1, though both are of type "temperature".
const Sensor& LookupEvent(std::string_view name) {
  // Static because the function returns a reference: a local row would be gone by the time the
  // caller read it.
  static const Sensor kNone{};
  const EventTable& table = EventMap();
  // Searches with the string_view itself, without building a std::string. This needs both the
  // transparent hash and std::equal_to<> in EventTable; with either one missing, this call would
  // not compile.
  auto it = table.find(name);
  return it == table.end() ? kNone : it->second;
}

// Use this to tell an unknown name from a known one. The row from LookupEvent cannot settle it for
// the empty name, whose stored row equals the one returned for a miss: LookupEvent gives
// identifier 0 for both "" and "flood", but HasEvent is true for "" and false for "flood".
bool HasEvent(std::string_view name) { return EventMap().contains(name); }

// Writes the fields in the order Sensor declares them. The list is kept by hand, so a member added
// to Sensor stays out of the text until it is added here.
void go_text(std::string& out, const Sensor& s, bool plus) {
  gofmt::StructWriter(out, plus)
      .Field("Type", s.Type)
      .Field("State", s.State)
      .Field("Severity", s.Severity)
      .Field("Id", s.Id)
      .Done();
}

// A fixed text that differs from the C++ namespace, so renaming the namespace or the struct does
// not change it.
std::string go_type_name(const Sensor&) { return "enums.Sensor"; }

}  // namespace events
