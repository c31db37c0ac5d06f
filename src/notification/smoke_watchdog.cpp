/*
 * Takes a watchdog report through a chain of checks and ends either with a completed message or
 * with a reason handed to ctx.Drop. handleGrimHound decodes the object value, takes the sensor's
 * address from the payload, and turns the finding's name and state into an alarm name through one
 * table. The alarm name is then tested against a second table, keyed by the type of the area that
 * the sensor's room belongs to. The context's message is changed along the way, so a report
 * dropped late already carries the address, alarm name and device identifier.
 */
#include "notification/smoke_watchdog.hpp"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/gofmt.hpp"
#include "base/json_decode.hpp"
#include "logging/logger.hpp"
#include "notification/message_text.hpp"
#include "notification/value_read.hpp"
#include "tesselkit/model/values.hpp"

namespace notification {
namespace {

using events::Alarm;
using tesselkit::model::Any;
using ValueMap = std::map<std::string, Any>;

// The alarm names of one finding, one for each state a report can carry. Both point at string
// literals, so the pointers stay valid for the whole run.
struct WatchdogEvents {
  const char* open;
  const char* closed;
};

const std::map<std::string, WatchdogEvents, std::less<>>& WatchdogTable() {
  // The key is the reported name, which can differ from the alarm name: "smoke_sensor_ac_off_60"
  // with state "open" becomes "smoke_sensor_ac_off_60min".
  static const std::map<std::string, WatchdogEvents, std::less<>> table{
      {"smoke_sensor_ac_off", {"smoke_sensor_ac_off", "smoke_sensor_ac_on"}},
      {"smoke_sensor_lost_3h", {"smoke_sensor_lost_3h", "smoke_sensor_restored_3h"}},
      {"smoke_sensor_lost_12h", {"smoke_sensor_lost_12h", "smoke_sensor_restored_12h"}},
      {"smoke_sensor_ac_off_60", {"smoke_sensor_ac_off_60min", "smoke_sensor_ac_on_60min"}},
      {"smoke_sensor_tempered_6h", {"smoke_sensor_tempered_6h", "smoke_sensor_tempered_safe_6h"}},
  };
  return table;
}

// Residents hear about the long-term findings only; the caretaker of the shared parts of a
// building needs to hear early.
struct AreaRule {
  // Compared with the alarm name, not with the name in the report: an entry spelled
  // "smoke_sensor_ac_off_60" would match nothing.
  std::set<std::string, std::less<>> events;
  // Logged when a finding passes in this kind of area, whichever event it was.
  const char* passed;
};

const std::map<std::string, AreaRule, std::less<>>& AreaRules() {
  static const std::map<std::string, AreaRule, std::less<>> rules{
      {"residential",
       {{"smoke_sensor_lost_12h", "smoke_sensor_restored_12h", "smoke_sensor_ac_off_60min",
         "smoke_sensor_ac_on_60min", "smoke_sensor_tempered_12h", "smoke_sensor_tempered_safe_12h"},
        "[not] SmokeTampered12hSafe passed filtering"}},
      {"common",
       {{"smoke_sensor_ac_off", "smoke_sensor_ac_on", "smoke_sensor_lost_3h",
         "smoke_sensor_restored_3h", "smoke_sensor_tempered_6h", "smoke_sensor_tempered_safe_6h"},
        "[not] SmokeTampered6hSafe passed filtering"}},
  };
  return rules;
}

base::Result<ValueMap> toValueMap(const kora::ExtendedKoraMsg& msg) {
  if (msg.Message.ValueType != korakit::kVTypeObject) {
    return base::Error::New("unsupported value type: " + msg.Message.ValueType);
  }
  const std::string raw = RawObjectValue(msg.Message);
  // Caught before decoding, so that a message without an object is told apart from one with broken
  // JSON.
  if (raw.empty()) return base::Error::New("payloadBytes of message is nil");
  ValueMap out;
  if (base::Error err = json_decode::DecodeText(raw, out)) return err;
  return out;
}

// Gives 0 when the identifier is missing, is not a string or is not a decimal number. The report
// is not dropped for that here: the caller stores the 0 and leaves the decision to the filter.
int grimDeviceID(const Any& payload) {
  auto it = payload.json().find("device_id");
  if (it == payload.json().end()) {
    logging::Errorf("[not] Device_id not found in grimhound msg=%v", payload);
    return 0;
  }
  const Any id(*it);
  // A JSON number is refused as well: the identifier has to arrive as "12", not as 12.
  if (!id.IsString()) {
    logging::Errorf("[not] Device_id=%v(%T) not string in grimhound msg", id, id);
    return 0;
  }
  const std::string text = id.json().get<std::string>();
  auto parsed = ParseDecimal(text);
  if (!parsed) {
    logging::Errorf("[not] Device_id=%v(%T) not int in grimhound msg", text, text);
    return 0;
  }
  return *parsed;
}

// The sensor is the device the finding names by its identifier.
bool grimResidentalFilter(Context& ctx, int deviceID, const Alarm& alarm) {
  const tesselkit::model::Device& device = ctx.Device().device;
  // The room is the only thing tested, so a sensor that is known but has no room leaves with the
  // same reason as an unknown one.
  if (device.Room == 0) {
    logging::Warnf("[not] Alarm for smoke, device=%d not found", deviceID);
    return ctx.Drop(Reason::kDeviceNotFound, std::to_string(deviceID));
  }
  logging::Infof("[not] Alarm=%v from Smoke deviceID=%d", alarm, deviceID);

  const tesselkit::model::Room room = ctx.hub.GetRoomById(device.Room);
  // Used for the debug line below; the outcome depends on the area's type and the alarm.
  const std::string roomName = room.Client.Name.empty() ? room.Type : room.Client.Name;
  if (room.Area == 0) {
    logging::Warnf("[not] Device %s is not in a room=%d", device.Client.Name, device.Room);
    return ctx.Drop(Reason::kNoRoom);
  }
  const tesselkit::model::Area area = ctx.hub.GetAreaById(room.Area);
  logging::Debugf("[not] Device=%s is in area=%s type=%s", roomName, area.Name, area.Type);

  // An area type without a rule lets nothing through. With a rule, the alarm must be in its set:
  // "smoke_sensor_lost_3h" passes in "common" and is dropped in "residential".
  auto rule = AreaRules().find(area.Type);
  if (rule == AreaRules().end() || rule->second.events.count(alarm) == 0) {
    return ctx.Drop(Reason::kAreaFilter, area.Type);
  }
  logging::Write(logging::Level::kInfo, rule->second.passed, {});
  return true;
}

}  // namespace

bool handleGrimHound(Context& ctx) {
  kora::ExtendedKoraMsg& msg = ctx.msg;
  if (msg.Message.Interface != "evt.alert.sys_report") {
    return ctx.Drop(Reason::kNotHandled, msg.Message.Service + " " + msg.Message.Interface);
  }

  auto value = toValueMap(msg);
  if (!value) {
    logging::Errorf("[not] Error parsing grim hound message=%v err:%v", MessageText{msg},
                    value.error());
    return ctx.Drop(Reason::kParseError, "expected object");
  }

  auto payload_it = value->find("payload");
  if (payload_it == value->end() || !payload_it->second.json().is_object() ||
      payload_it->second.json().empty()) {
    logging::Warnf("[not] GrimHound message with empty payload");
    return ctx.Drop(Reason::kParseError, "no payload");
  }
  // A reference into the decoded map, so `value` must stay alive and unchanged until the device
  // identifier has been read.
  const Any& payload = payload_it->second;

  auto addr_it = payload.json().find("device_addr");
  if (addr_it == payload.json().end() || !addr_it->is_string()) {
    logging::Warnf("No device_addr in payload");
    return ctx.Drop(Reason::kParseError, "no device_addr");
  }
  // "zw:12": the technology and the sensor's address within it.
  const std::string device_addr = addr_it->get<std::string>();
  const auto colon = device_addr.find(':');
  if (colon == std::string::npos) {
    logging::Warnf("Invalid device_addr=%s in payload", device_addr);
    return ctx.Drop(Reason::kParseError, "device_addr " + device_addr);
  }
  const std::string_view rest = std::string_view(device_addr).substr(colon + 1);
  // What follows a second colon is left out: "zw:12" and "zw:12:3" both give "12_0".
  msg.ResourceAddress = std::string(rest.substr(0, rest.find(':'))) + "_0";

  auto name_it = value->find("name");
  if (name_it == value->end() || !name_it->second.IsString()) {
    logging::Warnf("No name in grim hound message");
    return ctx.Drop(Reason::kParseError, "no name");
  }
  const std::string name = name_it->second.json().get<std::string>();
  logging::Infof("New GrimHound message dev_addr=%s name=%s", device_addr, name);

  // Losing contact for a short while is the sensor's ordinary life; the timed findings cover it.
  if (name == "contact_lost") return ctx.Drop(Reason::kIgnored, "contact_lost");
  // "contact_lost" has no row here, so its check must stay ahead of this lookup; otherwise it
  // would be logged and dropped as unsupported.
  auto row = WatchdogTable().find(name);
  if (row == WatchdogTable().end()) {
    logging::Errorf("Unsupported Grim Hound Event: %s", name);
    return ctx.Drop(Reason::kUnsupportedEvent, name);
  }
  auto state_it = value->find("state");
  // A missing state, or one that is not a string, becomes empty text, which matches neither branch
  // below and so drops the report.
  const std::string state = state_it != value->end() && state_it->second.IsString()
                                ? state_it->second.json().get<std::string>()
                                : std::string();
  if (state == "open") {
    msg.AlarmName = row->second.open;
  } else if (state == "closed") {
    msg.AlarmName = row->second.closed;
  } else {
    return ctx.Drop(Reason::kUnsupportedEvent, name + " " + state);
  }

  // The filter asks ctx.Device() for the sensor without passing an identifier, so the identifier
  // and address go into the message first.
  msg.DeviceID = grimDeviceID(payload);
  if (!grimResidentalFilter(ctx, msg.DeviceID, msg.AlarmName)) {
    // Each refusing path of the filter has already gone through ctx.Drop, so no second reason is
    // given here.
    logging::Infof("Smoke alarm didn't pass the filter of area/event type");
    return false;
  }
  return true;
}

}  // namespace notification
