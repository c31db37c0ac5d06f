// Event recording: mode switches, device and room events from the hub core capture, the
// service's own notification reports and custom messages from apps, each written as one point
// of the "alarm" measurement with its catalogue row's identifier and severity.

#include "timeline/recorder.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/gofmt.hpp"
#include "events/catalogue.hpp"
#include "korakit/value_text.hpp"
#include "logging/logger.hpp"
#include "timeline/parse_int.hpp"

namespace timeline {
namespace {

constexpr std::string_view kMeasurement = "alarm";

// The catalogue row of `name`, or null when the catalogue lacks it. The empty name has a row.
const events::Sensor* FindEvent(std::string_view name) {
  const events::EventTable& table = events::EventMap();
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

// The value under `key` (the empty text when it is not there) and whether it was there.
std::pair<const std::string&, bool> Lookup(const std::map<std::string, std::string>& m,
                                           const std::string& key) {
  static const std::string kNone;
  auto it = m.find(key);
  if (it == m.end()) return {kNone, false};
  return {it->second, true};
}

// The server refuses a whole point that carries a tag named "time", so a report property of
// that name would take its event down with it. It is kept under "time_tag" instead, lengthened
// while another property already uses that key, so that nothing of the report is lost.
std::string StorableTagKey(const std::string& key, const korakit::Props& props) {
  if (key != "time") return key;
  std::string renamed = key + "_tag";
  while (props.count(renamed) != 0) renamed += "_tag";
  return renamed;
}

}  // namespace

void go_text(std::string& out, const ModeSwitchEvent& e, bool plus) {
  gofmt::StructWriter(out, plus).Field("User", e.User).Field("SetTo", e.SetTo).Done();
}

std::string go_type_name(const ModeSwitchEvent&) { return "timeline.ModeSwitchEvent"; }

void go_text(std::string& out, const AdminEvent& e, bool plus) {
  gofmt::StructWriter(out, plus)
      .Field("User", e.User)
      .Field("Type", e.Type)
      .Field("DeviceName", e.DeviceName)
      .Field("RoomName", e.RoomName)
      .Field("DeviceId", e.DeviceId)
      .Field("Val", e.Val)
      .Field("Action", e.Action)
      .Done();
}

std::string go_type_name(const AdminEvent&) { return "timeline.AdminEvent"; }

void Recorder::addModeSwitchToDb(const std::string& userId, const std::string& userFullName,
                                 const std::string& mode) {
  const events::Sensor* row = FindEvent("home_mode_changed");
  if (row == nullptr) {
    ModeSwitchEvent event;
    event.User.UID = userId;
    event.User.Name.Fullname = userFullName;
    event.SetTo = mode;
    logging::Errorf("[timeline] alarmNameToType HomeModeChanged err msg=%v", event);
    return;
  }
  logging::Infof("[timeline] New mode switch=%s user=%s", mode, userFullName);
  const db::Fields fields = {
      {"value", mode},
      {"user_fullname", userFullName},
      {"user_uuid", userId},
  };
  const db::Tags tags = {
      {"event_type", row->Type},
      {"event_id", std::to_string(row->Id)},
      {"severity", std::to_string(row->Severity)},
  };
  record(fields, tags);
}

void Recorder::addDeviceEventToDb(const AdminEvent& event) {
  const events::Sensor* row = FindEvent(event.Action);
  if (row == nullptr) {
    logging::Errorf("[timeline] alarmNameToType Action err msg=%v", event);
    return;
  }
  if (!event.DeviceName.empty()) {
    logging::Infof("[timeline] New device=%s event=%s val=%s user=%v", event.DeviceName,
                   event.Action, event.Val, event.User);
  } else {
    logging::Infof("[timeline] New event=%s val=%s name=%s user=%v", event.Action, event.Val,
                   event.Type, event.User);
  }
  const db::Fields fields = {
      {"type", event.Type},          {"user_fullname", event.User.Name.Fullname},
      {"user_uuid", event.User.UID}, {"value", event.Val},
      {"device_id", event.DeviceId},
  };
  // No "event_type": device events are told apart by their identifier alone.
  const db::Tags tags = {
      {"event_id", std::to_string(row->Id)},
      {"device_name", event.DeviceName},
      {"room_name", event.RoomName},
      {"severity", std::to_string(row->Severity)},
  };
  record(fields, tags);
}

void Recorder::addRoomEventToDb(const AdminEvent& event) {
  const events::Sensor* row = FindEvent(event.Action);
  if (row == nullptr) {
    logging::Errorf("[timeline] alarmNameToType Action err msg=%v", event);
    return;
  }
  logging::Infof("[timeline] New room action=%s type=%s id=%d val=%s", event.Action, event.Type,
                 row->Id, event.Val);
  const db::Fields fields = {
      {"type", event.Type},
      {"user_fullname", event.User.Name.Fullname},
      {"user_uuid", event.User.UID},
      {"value", event.Val},
  };
  const db::Tags tags = {
      {"room_name", event.RoomName},
      {"event_type", row->Type},
      {"event_id", std::to_string(row->Id)},
      {"severity", std::to_string(row->Severity)},
  };
  record(fields, tags);
}

void Recorder::addAlarmToDb(const korakit::KoraMessage& msg) {
  // Every stored report comes through here: it is read where it lies, and only a value of
  // another kind asks the getter for its words.
  const auto* held = std::get_if<std::map<std::string, std::string>>(&msg.Value);
  if (held == nullptr) {
    logging::Errorf("[timeline] Add alarm to db err: %v", msg.GetStrMapValue().error());
    return;
  }
  const std::map<std::string, std::string>& report = *held;

  auto [eventName, hasEventName] = Lookup(report, "EventName");
  if (!hasEventName) {
    logging::Errorf("[timeline] EventName missing in kora msg srv=%s type=%s", msg.Service,
                    msg.Interface);
    return;
  }
  auto [deviceIdText, hasDeviceId] = Lookup(report, "DeviceId");
  if (!hasDeviceId) {
    logging::Infof("[timeline] DeviceId missing in kora msg eventName=%s", eventName);
  }
  std::int64_t deviceId = 0;
  if (!deviceIdText.empty()) {
    auto parsed = ParseInt32(deviceIdText);
    if (!parsed.ok()) {
      logging::Warnf("[timeline] DeviceId conversion err: %s", parsed.error().text());
      return;
    }
    deviceId = *parsed;
  }

  auto [content, hasContent] = Lookup(report, "MessageContent");
  if (!hasContent) {
    logging::Infof("[timeline] MessageContent missing in kora message eventName=%s", eventName);
  }
  const std::string deviceType = Lookup(report, "DeviceType").first;
  auto [roomName, hasRoomName] = Lookup(report, "RoomName");
  if (!hasRoomName) {
    logging::Infof("[timeline] RoomName missing in kora message eventName=%s", eventName);
  }
  auto [areaName, hasAreaName] = Lookup(report, "AreaName");
  if (!hasAreaName) {
    logging::Infof("[timeline] AreaName missing in kora message eventName=%s", eventName);
  }
  auto [deviceName, hasDeviceName] = Lookup(report, "DeviceName");
  if (!hasDeviceName) {
    logging::Infof("[timeline] DeviceName missing in kora message eventName=%s", eventName);
  }

  db::Fields fields;
  const events::Sensor* row = FindEvent(eventName);
  if (row != nullptr) {
    fields = {{"device_id", deviceId}, {"value", content}, {"type", deviceType}};
  } else {
    // An event the catalogue does not know is still worth keeping: as a message with its text.
    row = FindEvent("custom_message");
    fields = {{"note_en", content}, {"device_id", deviceId}};
  }
  if (row == nullptr) return;  // the catalogue always holds "custom_message"

  db::Tags tags = {
      {"room_name", roomName},   {"device_name", deviceName},
      {"area_name", areaName},   {"severity", std::to_string(row->Severity)},
      {"event_type", row->Type}, {"event_id", std::to_string(row->Id)},
  };
  if (msg.Properties) {
    for (const auto& [key, prop] : *msg.Properties) {
      if (key.empty()) {
        // The server cannot store a tag without a key and would refuse the whole event.
        logging::Warnf("[timeline] Property without a key left out of event %s: %s", eventName,
                       prop);
        continue;
      }
      tags[StorableTagKey(key, *msg.Properties)] = prop;
    }
  }
  record(std::move(fields), std::move(tags), [eventName = eventName, deviceId] {
    logging::Infof("[timeline] New event %s for %d saved to DB", eventName, deviceId);
  });
}

void Recorder::addCustomMessage(const korakit::KoraMessage& msg) {
  auto value = msg.GetStrMapValue();
  if (!value.ok()) {
    logging::Errorf("[timeline] Add custom msg err: %v", value.error());
    return;
  }
  const std::map<std::string, std::string>& request = *value;

  const std::string messageEn = Lookup(request, "message_en").first;
  if (messageEn.empty()) {
    logging::Errorf("[timeline] message_en is missing in %v", request);
    return;
  }
  const std::string messageNo = Lookup(request, "message_no").first;
  if (messageNo.empty()) logging::Warnf("[timeline] message_no is missing in %v", request);
  auto [sender, hasSender] = Lookup(request, "sender");
  if (!hasSender) logging::Warnf("[timeline] sender is missing in %v", request);

  const events::Sensor* row = FindEvent("custom_message");
  if (row == nullptr) {
    logging::Errorf("[timeline] alarmNameToType customMessage err msg=%v", msg);
    return;
  }
  std::string name = Lookup(request, "EventName").first;
  if (name.empty()) name = gofmt::Sprintf("unknown(id=%d)", row->Id);

  const db::Fields fields = {
      {"note_en", messageEn},
      {"note_no", messageNo},
      {"user_fullname", sender},
  };
  const db::Tags tags = {
      {"event_type", row->Type},
      {"event_id", std::to_string(row->Id)},
      {"severity", std::to_string(row->Severity)},
  };
  record(fields, tags,
         [name] { logging::Infof("[timeline] New event %s saved to InfluxDB", name); });
}

void Recorder::record(db::Fields fields, db::Tags tags, std::function<void()> then) {
  // Stamped when taken in, so a point keeps its place in time however long it waits.
  worker_.Record(
      db::Point{std::string(kMeasurement), std::move(tags), std::move(fields), store_.Now()},
      std::move(then));
}

}  // namespace timeline
