// Hub core event capture: the hub core tells who asked for a change in a "request" and that it
// happened in a later "notify"; the timeline wants both, so requests wait in the buffer until
// the notification that answers them arrives, and each pairing becomes one event record.

#include "timeline/capture.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/gofmt.hpp"
#include "logging/logger.hpp"

namespace timeline {

// How the warning about an unusable shortcut request prints the `Notify`.
static void go_text(std::string& out, const Notify& n, bool plus) {
  // Field order and spelling are what the warning shows for a `Notify`; `plus` goes straight to
  // the writer, which decides the layout.
  gofmt::StructWriter(out, plus)
      .Field("Data", n.Data)
      .Field("Time", n.Time)
      .Field("Action", n.Action)
      .Done();
}
static std::string go_type_name(const Notify&) { return "timeline.Notify"; }

namespace {

using tesselkit::model::Any;
using tesselkit::model::Msg;

constexpr std::int64_t kPairingAge = RequestBuffer::kPairingAge;
constexpr std::int64_t kStaleAge = RequestBuffer::kStaleAge;

// The type test has to come first: `get_ref` throws on a value that is not a string, and a
// message's id may well be a number. Such values simply compare unequal.
bool IsString(const Any& v, std::string_view s) {
  return v.json().is_string() && v.json().get_ref<const std::string&>() == s;
}

// The integer part of a JSON number, cut toward zero; nothing for other values and for
// numbers no 64-bit integer holds.
std::optional<std::int64_t> IntegerPart(const Any& v) {
  if (!v.IsNumber()) return std::nullopt;
  const nlohmann::json& j = v.json();
  if (j.is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative in the conversion below, so it counts
    // as no integer at all.
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    return j.get<std::int64_t>();
  }
  // Cutting, not rounding: 42.9 gives 42 and -0.5 gives 0.
  const double d = std::trunc(j.get<double>());
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too. The
  // bounds lie just inside the 64-bit limits of about 9.22e18, which keeps the cast below defined.
  if (!(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// Nanoseconds from the request's arrival to the notification's.
std::int64_t Age(const Notify& notify, std::int64_t key) {
  return RequestBuffer::Age(key, notify.Time);
}

}  // namespace

std::int64_t Capture::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch())
      .count();
}

std::string Capture::roomName(const Msg& msg) {
  const std::vector<tesselkit::model::Room>& rooms = msg.Data.Param.Room;
  if (rooms.empty()) return "";
  const tesselkit::model::Room& room = rooms.front();
  // A name made of nothing but white space counts as missing: "  " with the alias "Kitchen" yields
  // "Kitchen". A name with any other character is returned as it is, untrimmed.
  if (room.Client.Name.find_first_not_of(" \t\n\v\f\r") != std::string::npos) {
    return room.Client.Name;
  }
  return room.Alias;
}

void Capture::captureTessMessage(const tesselkit::model::TesselMsg& tess) {
  const Msg& msg = tess.Msg;
  const std::string& cmd = msg.Data.Cmd;
  const std::string& component = msg.Data.Component;

  if (msg.Type == "notify") {
    // Nothing here means that no handler wants the notification, and it is dropped without a log
    // line. That differs from an empty action, which marks a device value change and is processed.
    std::optional<events::Alarm> action;
    if (cmd == "add" && component == "room") {
      action = "room_added";
    } else if (cmd == "set" && component == "hub" && IsString(msg.Data.Id, "mode")) {
      action = "home_mode_changed";
    } else if (cmd == "set" && component == "room") {
      action = "temperature_set";
    } else if (cmd == "set" && component == "device") {
      action = "";
    } else if (cmd == "edit" && (component == "device" || component == "room")) {
      // A room edit lands here as well, because `deviceAdministration` handles moves between rooms
      // along with renames. The action only selects that handler, which decides itself whether to
      // record "device_renamed" or "device_moved".
      action = "device_renamed";
    } else if (cmd == "delete" && component == "room") {
      action = "room_deleted";
    }
    if (action) processNotify(Notify{msg, nowNanos(), std::move(*action)});
    return;
  }

  if (msg.Type != "request") {
    logging::Warnf("[timeline] Unsupported Tessel message type=%s src=%s dst=%s", msg.Type, msg.Src,
                   msg.Dst);
    return;
  }

  // These are the requests that a notification handler later looks for. A mode request is kept
  // whatever its command, since its answer comes under another component: "set" on "hub" with the
  // id "mode".
  const bool buffered =
      component == "mode" ||
      (component == "room" && (cmd == "add" || cmd == "set" || cmd == "delete")) ||
      (component == "device" && (cmd == "set" || cmd == "edit"));
  if (buffered) {
    // The arrival time becomes the buffer key, from which the handlers work out the request's age.
    // They see only `msg.Request` and the user, so their component and command tests read that
    // part and not `msg.Data`.
    requests_.Add(nowNanos(), Request{msg.Request, msg.User});
  } else if (component == "device" && cmd == "add") {
    // Recorded straight from the request, without waiting for a notification; the event carries no
    // device name.
    AdminEvent event;
    event.User = msg.User;
    event.Action = "device_inclusion";
    recorder_.addDeviceEventToDb(event);
    logging::Infof("[timeline] Device inclusion report stored");
  } else if (component == "device" && cmd == "delete") {
    const std::vector<tesselkit::model::Device>& devices = msg.Request.Param.Device;
    if (devices.empty()) {
      logging::Warnf("[timeline] Device delete request with empty device list");
      return;
    }
    AdminEvent event;
    event.User = msg.User;
    event.DeviceName = devices.front().Client.Name;
    event.Action = "device_exclusion";
    recorder_.addDeviceEventToDb(event);
    logging::Infof("[timeline] Device exclusion report stored");
  } else if (component == "shortcut" && cmd == "set") {
    // The zero time does no harm because this handler never computes an age; it works from the
    // request alone.
    processShortcutSetAction(Notify{msg, 0, "shortcut_set"});
  }
}

// `action` refers into `notify`, so the move in the room branch must stay behind the comparisons,
// and nothing may read `action` after it.
void Capture::processNotify(Notify notify) {
  const events::Alarm& action = notify.Action;
  if (action.empty()) {
    deviceEvent(notify);
  } else if (action == "room_added" || action == "room_deleted" || action == "temperature_set") {
    roomAdministration(std::move(notify));
  } else if (action == "device_renamed") {
    deviceAdministration(notify);
  } else if (action == "home_mode_changed") {
    modeSwitchDetection(notify);
  }
}

void Capture::modeSwitchDetection(const Notify& notify) {
  const std::string& mode = notify.Data.Data.Param.Current;
  // An empty buffer leaves the loop below without a match: a switch nobody asked for here.
  const RequestBuffer::Snapshot buffer = requests_.Copy();
  bool matched = false;
  // The loop walks a snapshot, so erasing from the live buffer cannot disturb the iteration. Each
  // mode request younger than kPairingAge gets its own event with its own user. One that is older
  // but not yet kStaleAge old is neither paired nor removed here.
  for (const auto& [key, req] : buffer) {
    if (!IsString(req->Data.Component, "mode")) continue;
    const std::int64_t age = Age(notify, key);
    if (age < kPairingAge) {
      recorder_.addModeSwitchToDb(req->User.UID, req->User.Name.Fullname, mode);
      requests_.Erase(key);
      matched = true;
    } else if (age >= kStaleAge) {
      requests_.Erase(key);
    }
  }
  if (!matched) recorder_.addModeSwitchToDb("", "", mode);
}

void Capture::deviceAdministration(const Notify& notify) {
  const RequestBuffer::Snapshot buffer = requests_.Copy();
  const tesselkit::model::Param& nparam = notify.Data.Data.Param;

  for (const auto& [key, req] : buffer) {
    // The age test precedes the component test, so expired requests of every kind leave the buffer
    // here, not just device edits.
    if (Age(notify, key) >= kPairingAge) {
      requests_.Erase(key);
      continue;
    }
    if (req->Data.Cmd != "edit" || !IsString(req->Data.Component, "device")) continue;
    const tesselkit::model::Param& rparam = req->Data.Param;
    if (rparam.Device.empty()) {
      logging::Warnf("[timeline] deviceAdministration: no devices in request params");
      continue;
    }
    const tesselkit::model::Device& rdev = rparam.Device.front();

    // The request's device name is taken as the old one and the notification's as the new one.
    // With "Lamp" in the request and "Desk lamp" in the notification, the event has "Desk lamp" as
    // `DeviceName` and "Lamp" as `Val`. Equal names fall through to the move test below.
    if (!req->Renamed && !nparam.Device.empty() &&
        nparam.Device.front().Client.Name != rdev.Client.Name) {
      const std::string& new_name = nparam.Device.front().Client.Name;
      AdminEvent event;
      event.User = req->User;
      event.Type = rdev.Type.Type;
      event.DeviceName = new_name;
      event.DeviceId = rdev.ID;
      event.Val = rdev.Client.Name;
      event.Action = "device_renamed";
      recorder_.addDeviceEventToDb(event);
      req->Renamed = true;
      logging::Infof("[timeline] %s RENAMED device from %s to %s", req->User.Name.Fullname,
                     rdev.Client.Name, new_name);
      requests_.Erase(key);
      continue;
    }

    if (req->Moved) continue;
    if (rparam.Room.empty() || nparam.Room.empty()) {
      logging::Warnf("[timeline] deviceAdministration: no rooms in request params");
      continue;
    }
    const std::int32_t to = rparam.Room.front().ID;
    // A room id of 0 in the request never counts as a move, nor do equal ids. With 4 in the
    // request and 7 in the notification a move is recorded, named after the notification's room 7.
    if (to != 0 && to != nparam.Room.front().ID) {
      const std::string room = roomName(notify.Data);
      AdminEvent event;
      event.User = req->User;
      event.Type = rdev.Type.Type;
      event.DeviceName = rdev.Client.Name;
      event.RoomName = room;
      event.Action = "device_moved";
      recorder_.addDeviceEventToDb(event);
      req->Moved = true;
      logging::Infof("[timeline] %s MOVED device to %s", req->User.Name.Fullname, room);
      requests_.Erase(key);
    }
  }
}

void Capture::deviceEvent(const Notify& notify) {
  const RequestBuffer::Snapshot buffer = requests_.Copy();
  const tesselkit::model::Param& nparam = notify.Data.Data.Param;

  for (const auto& [key, req] : buffer) {
    // Device changes may pair right up to kStaleAge, where the administration handlers stop at
    // kPairingAge. Requests of all components are dropped at that point.
    if (Age(notify, key) >= kStaleAge) {
      requests_.Erase(key);
      continue;
    }
    if (!IsString(req->Data.Component, "device")) continue;
    if (nparam.Device.empty()) {
      logging::Warnf("[timeline] deviceEvent: no devices in notify params");
      continue;
    }
    const tesselkit::model::Device& dev = nparam.Device.front();
    const tesselkit::model::Param& rparam = req->Data.Param;

    std::string action;
    std::string value;
    // The changes are compared with what the request asked for. When several are recognised, the
    // later one overwrites the action, except that a matching "dimValue" ends the search.
    for (const auto& [name, change] : dev.Changes) {
      if (name == "autoLock") {
        if (IsString(change, "on")) {
          action = "autolock_on";
        } else if (IsString(change, "off")) {
          action = "autolock_off";
        }
      } else if (name == "shutterState") {
        // Only the end state answers a request: "closing" needs "closed" and "opening" needs
        // "open". Any other state leaves the action empty.
        if (rparam.MoveState == "closing" && IsString(change, "closed")) {
          action = "shutter_closed";
          value = "closed";
        } else if (rparam.MoveState == "opening" && IsString(change, "open")) {
          action = "shutter_opened";
          value = "open";
        }
      } else if (name == "position") {
        // The reported number is cut before the comparison, so 42.7 answers a request for 42 and
        // is stored as "42".
        std::optional<std::int64_t> n = IntegerPart(change);
        if (n && *n == rparam.Position) {
          action = "shutter_set";
          value = std::to_string(*n);
        }
      } else if (name == "dimValue") {
        std::optional<std::int64_t> n = IntegerPart(change);
        if (n && *n == rparam.DimValue) {
          action = "dim_set";
          value = std::to_string(*n);
          break;
        }
      }
    }

    // The request is not erased on this path, so a later notification can still answer it until it
    // goes stale.
    if (action.empty()) {
      logging::Infof("[timeline] Unsupported evt type=%s src=%s dst=%s", notify.Data.Type,
                     notify.Data.Src, notify.Data.Dst);
      continue;
    }
    logging::Infof("[timeline] %s", action);
    std::string room;
    // The room comes from the request and only when it names exactly one; otherwise the event has
    // no room. An unnamed room falls back to its type, not to its alias as in `roomName`.
    if (rparam.Room.size() == 1) {
      room = rparam.Room.front().Client.Name;
      if (room.empty()) room = rparam.Room.front().Type;
    }
    AdminEvent event;
    event.User = req->User;
    event.Type = dev.Type.Type;
    event.DeviceName = dev.Client.Name;
    event.RoomName = room;
    event.DeviceId = dev.ID;
    event.Val = value;
    event.Action = action;
    recorder_.addDeviceEventToDb(event);
    logging::Infof("[timeline] %s triggered %s", req->User.Name.Fullname, value);
    requests_.Erase(key);
  }
}

void Capture::roomAdministration(Notify notify) {
  const RequestBuffer::Snapshot buffer = requests_.Copy();
  // The notify is our own copy: names filled in from a delete request stay out of the message
  // the other subsystems see.
  std::vector<tesselkit::model::Room>& nrooms = notify.Data.Data.Param.Room;

  for (const auto& [key, req] : buffer) {
    // Testing the component first means that only room requests are aged out in this handler.
    if (!IsString(req->Data.Component, "room")) continue;
    if (Age(notify, key) >= kPairingAge) {
      requests_.Erase(key);
      continue;
    }
    if (nrooms.empty()) {
      logging::Warnf("[timeline] roomAdministration: no rooms in notify params");
      continue;
    }
    std::string value;
    if (notify.Action == "room_deleted") {
      // A deleted room's notification carries no name; the request still knows it.
      if (req->Data.Param.Room.empty()) {
        logging::Warnf("[timeline] roomAdministration: no rooms in request params for delete");
        continue;
      }
      // Must happen before `roomName` reads the notification below, or the event would lack the
      // deleted room's name.
      nrooms.front().Client.Name = req->Data.Param.Room.front().Client.Name;
      nrooms.front().Alias = req->Data.Param.Room.front().Alias;
    } else if (notify.Action == "temperature_set") {
      char text[64];
      // Two decimals, so 21.5 is stored as "21.50"; `snprintf` cuts anything longer than the
      // array.
      std::snprintf(text, sizeof text, "%.2f", nrooms.front().Param.Heating.Desired);
      value = text;
      logging::Warnf("[timeline] Tessel sent this as user data: %s", req->User);
    }
    AdminEvent event;
    event.User = req->User;
    event.RoomName = roomName(notify.Data);
    event.Type = nrooms.front().Type;
    event.Val = value;
    event.Action = notify.Action;
    recorder_.addRoomEventToDb(event);
    requests_.Erase(key);
  }
}

void Capture::processShortcutSetAction(const Notify& notify) {
  const Msg& msg = notify.Data;
  std::string name;
  // The name is looked for in three places in turn: the request itself, the hub data cache by id,
  // and finally a text made from the id.
  if (!msg.Request.Param.Shortcut.empty()) name = msg.Request.Param.Shortcut.front().Client.Name;
  if (name.empty()) {
    if (std::optional<std::int64_t> id = IntegerPart(msg.Data.Id)) {
      // An id outside the hub's identifier range names no cached shortcut.
      if (*id >= INT32_MIN && *id <= INT32_MAX) {
        name = infra_.GetShortcutById(static_cast<std::int32_t>(*id)).Client.Name;
      }
      // Also reached for ids outside the 32-bit range, so a numeric id always gives the event some
      // name: 7 without a cached name becomes "shortcut id=7".
      if (name.empty()) name = gofmt::Sprintf("shortcut id=%d", *id);
    }
  }
  // Still empty only when the request has no name and its id is not a usable number, which leaves
  // nothing to record.
  if (name.empty()) {
    logging::Warnf("<Timeline> Shortcut action empty msg=%v", notify);
    return;
  }
  AdminEvent event;
  event.User = msg.User;
  event.Type = "shortcut";
  event.Val = name;
  event.Action = "shortcut_set";
  recorder_.addDeviceEventToDb(event);
}

}  // namespace timeline
