// Deciding, by the message's service, whether a message deserves a report and naming its event.

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/gofmt.hpp"
#include "base/json_decode.hpp"
#include "devices/device_provider.hpp"
#include "logging/logger.hpp"
#include "notification/message_text.hpp"
#include "notification/notification.hpp"
#include "notification/value_read.hpp"

namespace notification {
namespace {

using logging::Level;

// The value of a notification test request.
struct DeviceData {
  std::string DeviceId;
  std::string Topic;  // sent along, not needed
};

const json_decode::Fields<DeviceData>& JsonFields(const DeviceData*) {
  static const auto fields = json_decode::Fields<DeviceData>("DeviceData")
                                 .Field("device_id", &DeviceData::DeviceId)
                                 .Field("topic", &DeviceData::Topic);
  return fields;
}

// Adapters spell "on" in two ways.
bool IsOn(std::string_view status) { return status == "activ" || status == "true"; }

// Where a message goes once its handler has looked at it.
enum class Route { kDrop, kDirect, kTail, kAlarmMapping };

// A plain level below 10 is low; a map is an alarm report like any other.
Route AnalyzeBattery(kora::ExtendedKoraMsg& msg) {
  if (auto level = msg.Message.GetIntValue()) {
    if (*level >= 10) return Route::kDrop;
    msg.AlarmName = "low_battery";
    return Route::kTail;
  }
  if (!msg.Message.GetStrMapValue()) {
    logging::Errorf("[not] Error parsing the battery alarm msg=%v(%T)", MessageText{msg},
                    MessageText{msg});
    return Route::kDrop;
  }
  return Route::kAlarmMapping;
}

bool AnalyzeDoorman(kora::ExtendedKoraMsg& msg) {
  auto value = msg.Message.GetStrMapValue();
  if (!value) {
    LogParseFailure("[not] Error parsing the message. Expected strMap", value.error(), msg);
    return false;
  }
  auto it = value->find("secure_mode");
  const bool secure = it != value->end() && IsOn(it->second);
  msg.AlarmName = secure ? "door_secure_mode_on" : "door_secure_mode_off";
  return true;
}

bool AnalyzeGatewayTest(kora::ExtendedKoraMsg& msg) {
  DeviceData data;
  base::Error err = json_decode::DecodeText(RawObjectValue(msg.Message), data);
  if (err) {
    logging::Write(Level::kError, "[not] Super error in gateway (test) KORA message!!!!",
                   {logging::F("error", err)});
    logging::Infof("%v", err);
    return false;
  }
  if (msg.Message.Interface != "cmd.test.start") {
    logging::Infof("[not] Unsupported test service message");
    return false;
  }
  msg.AlarmName = "smoke_detected";
  auto id = ParseDecimal(data.DeviceId);
  msg.LegacyDeviceID = id ? *id : 0;
  return true;
}

bool AnalyzeClbridge(kora::ExtendedKoraMsg& msg) {
  auto value = msg.Message.GetStringValue();
  if (!value) {
    logging::Write(Level::kError,
                   gofmt::Sprintf("[not] clbridge parsing message=%s err type=%T exp=string",
                                  msg.Message.Interface, value.error()),
                   {logging::F("error", value.error())});
    return false;
  }
  if (*value == "connected") {
    msg.AlarmName = "hub_online";
  } else if (*value == "disconnected") {
    msg.AlarmName = "hub_offline";
  }
  return true;
}

bool AnalyzeBarrier(kora::ExtendedKoraMsg& msg) {
  auto value = msg.Message.GetStringValue();
  if (!value) {
    LogParseFailure("[not] Error parsing the message. Expected string", value.error(), msg);
    return false;
  }
  if (*value == "open") {
    msg.AlarmName = "barrier_opened";
  } else if (*value == "closed") {
    msg.AlarmName = "barrier_closed";
  } else {
    return false;
  }
  return true;
}

bool AnalyzeContactMotion(kora::ExtendedKoraMsg& msg) {
  auto value = msg.Message.GetBoolValue();
  if (!value) {
    logging::Errorf("[not] Error parsing value from %s act=%T exp=bool", msg.Message.Service,
                    ValueText{msg.Message.Value});
    logging::Errorf("%+v", MessageText{msg});
    return false;
  }
  if (msg.Message.Service == "sensor_contact") {
    msg.AlarmName = *value ? "contact_opened" : "contact_closed";
  } else {
    msg.AlarmName = *value ? "motion_detected" : "motion_ok";
  }
  return true;
}

// The fire alarm service: escalation and cancellation concern the whole house, so they are
// reported directly; anything else reaches the tail without a name.

Route AnalyzeAlarmService(kora::ExtendedKoraMsg& msg) {
  auto value = msg.Message.GetStrMapValue();
  if (!value) {
    LogParseFailure("[not] Error parsing the message. Expected strMap", value.error(), msg);
    return Route::kDrop;
  }
  auto event_it = value->find("event");
  if (event_it == value->end()) {
    logging::Errorf("[not] alarm_service message without event field");
    return Route::kDrop;
  }
  auto status_it = value->find("status");
  if (status_it == value->end()) {
    logging::Errorf("[not] alarm_service message without status field");
    return Route::kDrop;
  }
  const std::string& event = event_it->second;
  const std::string& status = status_it->second;
  if (status == "activ") {
    logging::Infof("Alarm service evt=%v status=%v type=%s", event, status, msg.Message.Interface);
  }
  if (event == "fire" && status == "canceled_by_user") {
    auto id_it = value->find("device_id");
    if (id_it == value->end()) {
      logging::Errorf("[not] Error parsing device_id in alarm_service fire canceled_by_user");
      return Route::kDrop;
    }
    auto id = ParseDecimal(id_it->second);
    if (!id) {
      logging::Write(Level::kError,
                     "[not] Error parsing device_id in alarm_service fire canceled_by_user",
                     {logging::F("error", id.error())});
      return Route::kDrop;
    }
    msg.LegacyDeviceID = *id;
    msg.AlarmName = "fire_suppressed_app";
    return Route::kDirect;
  }
  if (event == "fire_escalated") {
    msg.AlarmName = IsOn(status) ? "fire_escalated" : "fire_deescalated";
    return Route::kDirect;
  }
  return Route::kTail;
}

}  // namespace

bool Notification::analyzeMessage(kora::ExtendedKoraMsg& msg) {
  const std::string& service = msg.Message.Service;

  if (service == "ota") return analysisTail(msg, handleOTA(msg));
  if (service == "battery") {
    const Route route = AnalyzeBattery(msg);
    if (route != Route::kAlarmMapping) return analysisTail(msg, route == Route::kTail);
    base::Error err = handleAlarm(msg);
    if (err.Is(errIgnore)) return false;
    if (err) {
      logging::Errorf("[not] Battery alarm handling error: %v", err);
      return false;
    }
    return analysisTail(msg, true);
  }
  if (service == "doorman") return analysisTail(msg, AnalyzeDoorman(msg));
  if (service == "gateway") return AnalyzeGatewayTest(msg);
  if (service == "grimhound") return handleGrimHound(msg);
  if (service == "clbridge") return analysisTail(msg, AnalyzeClbridge(msg));
  if (service == "alarm_gas" || service == "alarm_fire" || service == "alarm_heat" ||
      service == "alarm_smoke" || service == "alarm_water" || service == "alarm_burglar") {
    base::Error err = handleAlarm(msg);
    if (err.Is(errIgnore)) return false;
    if (err) {
      logging::Errorf("[not] Alarm handling error: %v", err);
      return false;
    }
    return analysisTail(msg, true);
  }
  if (service == "door_lock") {
    if (!houseModeGateOpen(msg)) return analysisTail(msg, false);
    return analysisTail(msg, handleDoorLock(msg));
  }
  if (service == "user_code") return handleUserCode(msg);
  if (service == "alarm_lock") return handleAlarmLock(msg);
  if (service == "sensor_temp") {
    // The band comparison takes the place of the repeat suppression.
    TempEdge edge = temperatureEdgeDetection(msg.Message.Value, msg);
    msg.AlarmName = edge.alarm;
    if (edge.err) {
      logging::Write(Level::kError, "[not] Temperature edge detection failed",
                     {logging::F("error", edge.err)});
    }
    return edge.send;
  }
  if (service == "barrier_ctrl") {
    if (!houseModeGateOpen(msg)) return analysisTail(msg, false);
    return analysisTail(msg, AnalyzeBarrier(msg));
  }
  if (service == "alarm_service") {
    switch (AnalyzeAlarmService(msg)) {
      case Route::kDrop:
        return false;
      case Route::kDirect:
        return true;
      case Route::kTail:
      case Route::kAlarmMapping:
        return analysisTail(msg, true);
    }
  }
  if (service == "sensor_contact" || service == "sensor_presence") {
    if (!houseModeGateOpen(msg)) return analysisTail(msg, false);
    return analysisTail(msg, AnalyzeContactMotion(msg));
  }
  logging::Debugf("[not] Unsupported service %s ", service);
  msg.AlarmName.clear();
  return false;
}

bool Notification::houseModeGateOpen(const kora::ExtendedKoraMsg& msg) const {
  // Doors, barriers and motion only matter while nobody is supposed to be at home.
  const std::string mode = infraClient_.HouseMode();
  if (mode == "vacation" || mode == "away") return true;
  logging::Debugf("[not] %s discarded in %s mode", msg.Message.Service, mode);
  return false;
}

bool Notification::analysisTail(kora::ExtendedKoraMsg& msg, bool verdict) {
  if (!verdict) return false;
  if (msg.AlarmName.empty()) {
    logging::Warnf("Empty alarm name msg: '%s' -> %s %s %v ", msg.Message.Source,
                   msg.Message.Service, msg.Message.Interface, ValueText{msg.Message.Value});
    return false;
  }

  tesselkit::model::Device device;
  if (msg.LegacyDeviceID > 0) {
    device = infraClient_.GetDeviceById(msg.LegacyDeviceID);
  } else if (msg.DeviceID > 0) {
    device = infraClient_.GetDeviceById(msg.DeviceID);
  } else if (msg.Address.find("/rt:dev/") != std::string::npos) {
    device = infraClient_.GetDeviceByTopic(devices::DeviceTopic(msg.Address));
  } else {
    device = infraClient_.GetDeviceByResourceAddr(msg.ResourceAddress);
  }

  {
    std::lock_guard lock(TempStateEventsLock);
    if (!isStateNew(msg.AlarmName, device.Alarms, msg.ResourceAddress)) return false;
  }
  if (!isInitialAllowed(msg.AlarmName, device.Alarms)) return false;
  infraClient_.SetDeviceTempState(device.ID, msg.AlarmName);
  return true;
}

}  // namespace notification
