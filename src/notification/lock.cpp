/*
 * Turns lock messages into a named alarm on the message under analysis. Each handler reads the
 * value in the shape it expects, sets AlarmName and returns true, or records a reason through
 * ctx.Drop. Door and bolt states are chosen by message type and boolean flags, while keypad codes
 * and lock alarms share EventMap and look their "event" text up in a constant table. Those two
 * also replace the message's Properties with details of the access, so anything needed from the
 * incoming Properties has to be read first.
 */
#include "notification/lock.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "logging/logger.hpp"
#include "notification/message_text.hpp"

namespace notification {
namespace {

using logging::Level;

// The value of a keypad-code or lock-alarm message: a string map with an "event" entry; nothing,
// after its error line, when it is not one.
std::optional<std::map<std::string, std::string>> EventMap(Context& ctx,
                                                           const char* no_event_line) {
  auto value = ctx.msg.Message.GetStrMapValue();
  if (!value) {
    logging::Errorf("[not] Super error in user_code KORA message!!!!");
    ctx.Drop(Reason::kParseError, "expected str_map");
    return std::nullopt;
  }
  // Callers dereference find("event") without testing it, so a map lacking the key must not get
  // past this point.
  if (!value->contains("event")) {
    logging::Errorf("%s", no_event_line);
    ctx.Drop(Reason::kParseError, "no event");
    return std::nullopt;
  }
  return std::move(*value);
}

// A missing key reads the same as an explicit false. A lock report without "is_secured" therefore
// becomes "door_unlocked", and a door report without "door_is_closed" becomes "door_opened".
bool Flag(const std::map<std::string, bool>& flags, const char* key) {
  auto it = flags.find(key);
  return it != flags.end() && it->second;
}

struct CodeRow {
  const char* permission;  // required "permission", or nullptr for none
  const char* alarm;
};

// Keyed by the value's "event" text. The map has to be static: handleUserCode compares an iterator
// from one call with end() from another, which is valid only on the same object.
const std::map<std::string, CodeRow, std::less<>>& UserCodeTable() {
  static const std::map<std::string, CodeRow, std::less<>> table{
      {"code_all_deleted", {nullptr, "alias_all_deleted"}},
      {"code_added", {nullptr, "alias_added"}},
      {"code_deleted", {nullptr, "alias_deleted"}},
      {"unlocked", {"granted", "access_granted"}},
      {"unauthorized", {"denied", "access_denied"}},
      {"locked", {"granted", "alias_locked"}},
  };
  return table;
}

// What one lock alarm event turns into. When identification is null, handleAlarmLock returns
// before it reads event, so event may be null in those rows too.
struct LockAlarmRow {
  const char* alarm;
  const char* identification;  // nullptr: the report carries no access properties
  const char* event;
  bool from_app;  // operated from the app: the app user's first name is the alias
  bool denied;
};

// For example, "rf_unlock" gives the alarm "access_granted" with identification "app" and event
// "unlocked". "unrecognized_tag" is the one row that turns the permission to "denied".
const std::map<std::string, LockAlarmRow, std::less<>>& LockAlarmTable() {
  static const std::map<std::string, LockAlarmRow, std::less<>> table{
      {"keypad_lock", {"alias_locked", "pin", "locked", false, false}},
      {"tag_lock", {"alias_locked", "rfid", "locked", false, false}},
      {"tag_unlock", {"access_granted", "rfid", "unlocked", false, false}},
      {"keypad_unlock", {"access_granted", "pin", "unlocked", false, false}},
      {"manual_unlock", {"manual_unlock", "manual", "unlocked", false, false}},
      {"manual_lock", {"manual_lock", "manual", "locked", false, false}},
      {"rf_lock", {"alias_locked", "app", "locked", true, false}},
      {"rf_unlock", {"access_granted", "app", "unlocked", true, false}},
      {"unrecognized_tag", {"access_denied", "rfid", "locked", false, true}},
      {"jammed", {"lock_jammed", nullptr, nullptr, false, false}},
      {"lock_failed", {"lock_error", nullptr, nullptr, false, false}},
  };
  return table;
}

}  // namespace

bool handleDoorLock(Context& ctx) {
  kora::ExtendedKoraMsg& msg = ctx.msg;
  const std::string& type = msg.Message.Interface;
  if (type == "evt.lock.report") {
    auto value = msg.Message.GetBoolMapValue();
    if (!value) {
      LogParseFailure("[not] Error parsing the message. Expected boolMap", value.error(), msg);
      return ctx.Drop(Reason::kParseError, "expected bool_map");
    }
    // Locked by the door's own secure mode, which the "doorman" service reports already.
    if (Flag(*value, "is_doorman"))
      return ctx.Drop(Reason::kIgnored, "locked by the door's secure mode");
    msg.AlarmName = Flag(*value, "is_secured") ? "door_locked" : "door_unlocked";
    return true;
  }
  if (type == "evt.open.report") {
    auto value = msg.Message.GetBoolValue();
    if (!value) {
      LogParseFailure("[not] Error parsing the message. Expected bool", value.error(), msg);
      return ctx.Drop(Reason::kParseError, "expected bool");
    }
    msg.AlarmName = *value ? "door_opened" : "door_closed";
    return true;
  }
  // Zigbee locks report their door contact on the "evt.open.report" above; whatever else they
  // send is not about the door.
  if (msg.ResourceName == "zigbee") {
    return ctx.Drop(Reason::kIgnored, "zigbee lock " + msg.Message.Interface);
  }
  // Reached by locks that are not zigbee, for a type other than the two above; the value must be a
  // bool map here as well.
  auto value = msg.Message.GetBoolMapValue();
  if (!value) {
    LogParseFailure("[not] Error parsing the message. Expected boolMap", value.error(), msg);
    return ctx.Drop(Reason::kParseError, "expected bool_map");
  }
  msg.AlarmName = Flag(*value, "door_is_closed") ? "door_closed" : "door_opened";
  return true;
}

bool handleUserCode(Context& ctx) {
  kora::ExtendedKoraMsg& msg = ctx.msg;
  auto value = EventMap(ctx, "[not] user_code message without event field");
  if (!value) return false;
  auto event = value->find("event");
  auto row = UserCodeTable().find(event->second);
  if (row != UserCodeTable().end()) {
    auto permission = value->find("permission");
    // A row with no required permission accepts whatever the message says; otherwise the text must
    // be present and equal. "unlocked" with "granted" becomes "access_granted", while "unlocked"
    // with "denied", or with no permission at all, falls through to the drop below.
    const bool allowed =
        row->second.permission == nullptr ||
        (permission != value->end() && permission->second == row->second.permission);
    if (allowed) {
      // The name comes from the static table and not from the value, so it survives the move that
      // follows. Nothing may read the map's entries after that move.
      msg.AlarmName = row->second.alarm;
      // The lock's own keys ("permission", the code's alias, ...) tell who it was.
      msg.Message.Properties.emplace(std::make_move_iterator(value->begin()),
                                     std::make_move_iterator(value->end()));
      return true;
    }
  }
  // An event outside the table still goes on, and is refused for want of a name.
  auto permission = value->find("permission");
  // The detail joins event and permission, such as "unlocked denied", or gives the event alone
  // when no permission came with it.
  ctx.Drop(Reason::kUnsupportedEvent,
           event->second + (permission != value->end() ? " " + permission->second : ""));
  return true;
}

bool handleAlarmLock(Context& ctx) {
  kora::ExtendedKoraMsg& msg = ctx.msg;
  auto value = EventMap(ctx, "[not] alarm_lock message without event field");
  if (!value) return false;
  auto event = value->find("event");

  korakit::Props access;
  if (auto user = value->find("user_name"); user != value->end()) {
    logging::Infof("[not] value[user_name] is here");
    access["alias"] = user->second;
  }
  // Defaults for an accepted operation; a row marked denied overrides the permission further down.
  access["id_type"] = "permanent";
  access["permission"] = "granted";

  auto it = LockAlarmTable().find(event->second);
  // Unlike in handleUserCode, an event outside the table ends here with the result of Drop.
  if (it == LockAlarmTable().end()) {
    logging::Infof("[not] Unsupported zigbee alarm_lock event");
    return ctx.Drop(Reason::kUnsupportedEvent, event->second);
  }
  const LockAlarmRow& row = it->second;
  msg.AlarmName = row.alarm;
  // Leaves before access is attached, so an alias taken from "user_name" is not reported for a
  // fault.
  if (row.identification == nullptr) {
    // A fault of the lock itself: nobody operated it.
    msg.Message.Properties = korakit::Props{};
    return true;
  }
  access["identification"] = row.identification;
  access["event"] = row.event;
  if (row.denied) access["permission"] = "denied";
  // Has to run before Properties is replaced below, because the app user's name is in the incoming
  // ones. A "firstname" found there wins over the alias from "user_name"; without one, that alias
  // stays.
  if (row.from_app && msg.Message.Properties) {
    auto [firstname, found] = msg.Message.Properties->GetStringValue("firstname");
    if (found) {
      logging::Infof("[not] msg.Message.Properties is here");
      access["alias"] = firstname;
    }
  }
  msg.Message.Properties = std::move(access);
  return true;
}

}  // namespace notification
