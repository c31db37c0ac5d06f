/*
 * Decides whether one incoming message is reported and under which event name. analyzeMessage
 * picks a handler by the message's service; the handler reads the value, sets msg.AlarmName, and
 * either approves the message or records a drop reason on the Context. Device states then go
 * through analysisTail, which refuses repeats, names outside the catalogue and disallowed initial
 * states before it stores the name on the hub. Temperature, gateway tests and some alarm service
 * events return without that step. The Analyzer lends its repeat and band state to each message's
 * Context.
 */
#include "notification/analysis.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/gofmt.hpp"
#include "base/json_decode.hpp"
#include "events/catalogue.hpp"
#include "korakit/value_text.hpp"
#include "logging/logger.hpp"
#include "notification/alarm.hpp"
#include "notification/errors.hpp"
#include "notification/lock.hpp"
#include "notification/message_text.hpp"
#include "notification/ota.hpp"
#include "notification/smoke_watchdog.hpp"
#include "notification/value_read.hpp"

namespace notification {
namespace {

using logging::Level;

// The value of a notification test request.
struct DeviceData {
  std::string DeviceId;
  std::string Topic;  // sent along, not needed
};

// The unnamed pointer only carries the type to describe. The table is built on the first call and
// shared afterwards.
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
Route AnalyzeBattery(Context& ctx) {
  kora::ExtendedKoraMsg& msg = ctx.msg;
  if (auto level = msg.Message.GetIntValue()) {
    // The limit itself is not low: 9 gives "low_battery", while 10 is dropped.
    if (*level >= 10) {
      ctx.Drop(Reason::kIgnored, "battery level " + std::to_string(*level));
      return Route::kDrop;
    }
    msg.AlarmName = "low_battery";
    return Route::kTail;
  }
  // Checks only that the value is a map. handleAlarm reads it again and finds the event and
  // status, so a map without them is refused there.
  if (!msg.Message.GetStrMapValue()) {
    logging::Errorf("[not] Error parsing the battery alarm msg=%v(%T)", MessageText{msg},
                    MessageText{msg});
    ctx.Drop(Reason::kParseError, "expected int or str_map");
    return Route::kDrop;
  }
  return Route::kAlarmMapping;
}

bool AnalyzeDoorman(Context& ctx) {
  kora::ExtendedKoraMsg& msg = ctx.msg;
  auto value = msg.Message.GetStrMapValue();
  if (!value) {
    LogParseFailure("[not] Error parsing the message. Expected strMap", value.error(), msg);
    return ctx.Drop(Reason::kParseError, "expected str_map");
  }
  auto it = value->find("secure_mode");
  // A missing key counts as off: a map without "secure_mode" gives "door_secure_mode_off".
  const bool secure = it != value->end() && IsOn(it->second);
  msg.AlarmName = secure ? "door_secure_mode_on" : "door_secure_mode_off";
  return true;
}

bool AnalyzeGatewayTest(Context& ctx) {
  kora::ExtendedKoraMsg& msg = ctx.msg;
  DeviceData data;
  base::Error err = json_decode::DecodeText(RawObjectValue(msg.Message), data);
  if (err) {
    logging::Write(Level::kError, "[not] Super error in gateway (test) KORA message!!!!",
                   {logging::F("error", err)});
    logging::Infof("%v", err);
    return ctx.Drop(Reason::kParseError, "expected a test request object");
  }
  // Checked after decoding, so a value that cannot be decoded is reported as a parse error
  // whatever the interface is.
  if (msg.Message.Interface != "cmd.test.start") {
    logging::Infof("[not] Unsupported test service message");
    return ctx.Drop(Reason::kNotHandled, msg.Message.Service + " " + msg.Message.Interface);
  }
  // A test is reported under the same name as real smoke. analyzeMessage returns this verdict
  // directly, so the tail's repeat check does not hold back a second test.
  msg.AlarmName = "smoke_detected";
  auto id = ParseDecimal(data.DeviceId);
  // An id that is not a decimal number becomes 0 and does not stop the test.
  msg.LegacyDeviceID = id ? *id : 0;
  return true;
}

bool AnalyzeClbridge(Context& ctx) {
  kora::ExtendedKoraMsg& msg = ctx.msg;
  auto value = msg.Message.GetStringValue();
  if (!value) {
    logging::Write(Level::kError,
                   gofmt::Sprintf("[not] clbridge parsing message=%s err type=%T exp=string",
                                  msg.Message.Interface, value.error()),
                   {logging::F("error", value.error())});
    return ctx.Drop(Reason::kParseError, "expected string");
  }
  if (*value == "connected") {
    msg.AlarmName = "hub_online";
  } else if (*value == "disconnected") {
    msg.AlarmName = "hub_offline";
  } else {
    // On to the tail, which refuses it for want of a name.
    ctx.Drop(Reason::kUnsupportedEvent, *value);
  }
  // True for an unknown text as well. The tail looks for the kUnsupportedEvent recorded above and
  // leaves it in place, so the text itself stays the reason.
  return true;
}

bool AnalyzeBarrier(Context& ctx) {
  kora::ExtendedKoraMsg& msg = ctx.msg;
  auto value = msg.Message.GetStringValue();
  if (!value) {
    LogParseFailure("[not] Error parsing the message. Expected string", value.error(), msg);
    return ctx.Drop(Reason::kParseError, "expected string");
  }
  if (*value == "open") {
    msg.AlarmName = "barrier_opened";
  } else if (*value == "closed") {
    msg.AlarmName = "barrier_closed";
  } else {
    // Unlike in AnalyzeClbridge, the drop is the verdict here, so an unknown text does not reach
    // the tail's empty-name warning.
    return ctx.Drop(Reason::kUnsupportedEvent, *value);
  }
  return true;
}

bool AnalyzeContactMotion(Context& ctx) {
  kora::ExtendedKoraMsg& msg = ctx.msg;
  auto value = msg.Message.GetBoolValue();
  if (!value) {
    logging::Errorf("[not] Error parsing value from %s act=%T exp=bool", msg.Message.Service,
                    ValueText{msg.Message.Value});
    logging::Errorf("%+v", MessageText{msg});
    return ctx.Drop(Reason::kParseError, "expected bool");
  }
  // One boolean serves both services: true means opened for a contact and motion for a presence
  // sensor, so false from "sensor_presence" gives "motion_ok".
  if (msg.Message.Service == "sensor_contact") {
    msg.AlarmName = *value ? "contact_opened" : "contact_closed";
  } else {
    msg.AlarmName = *value ? "motion_detected" : "motion_ok";
  }
  return true;
}

// The fire alarm service: escalation and cancellation concern the whole house, so they are
// reported directly; anything else reaches the tail without a name.

Route AnalyzeAlarmService(Context& ctx) {
  kora::ExtendedKoraMsg& msg = ctx.msg;
  auto value = msg.Message.GetStrMapValue();
  if (!value) {
    LogParseFailure("[not] Error parsing the message. Expected strMap", value.error(), msg);
    ctx.Drop(Reason::kParseError, "expected str_map");
    return Route::kDrop;
  }
  auto event_it = value->find("event");
  if (event_it == value->end()) {
    logging::Errorf("[not] alarm_service message without event field");
    ctx.Drop(Reason::kParseError, "no event");
    return Route::kDrop;
  }
  auto status_it = value->find("status");
  if (status_it == value->end()) {
    logging::Errorf("[not] alarm_service message without status field");
    ctx.Drop(Reason::kParseError, "no status");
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
      ctx.Drop(Reason::kParseError, "no device_id");
      return Route::kDrop;
    }
    // An unreadable id refuses the message here, while AnalyzeGatewayTest falls back to 0.
    auto id = ParseDecimal(id_it->second);
    if (!id) {
      logging::Write(Level::kError,
                     "[not] Error parsing device_id in alarm_service fire canceled_by_user",
                     {logging::F("error", id.error())});
      ctx.Drop(Reason::kParseError, "device_id " + id_it->second);
      return Route::kDrop;
    }
    // The device is the one named inside the value, so the id has to be set before the message
    // goes out directly.
    msg.LegacyDeviceID = *id;
    msg.AlarmName = "fire_suppressed_app";
    // Skips the tail: no repeat check is made and no state is stored on the device, so each such
    // cancellation is reported.
    return Route::kDirect;
  }
  if (event == "fire_escalated") {
    // Any status other than "activ" or "true" counts as the end of the escalation.
    msg.AlarmName = IsOn(status) ? "fire_escalated" : "fire_deescalated";
    return Route::kDirect;
  }
  // Named nowhere: the tail refuses it for want of a name.
  ctx.Drop(Reason::kUnsupportedEvent, event + " " + status);
  return Route::kTail;
}

// True in the two away modes; otherwise the mode becomes the drop reason. Callers ask before they
// run the handler, so a message stopped here is not parsed by it.
bool houseModeGateOpen(Context& ctx) {
  // Doors, barriers and motion only matter while nobody is supposed to be at home.
  const std::string mode = ctx.hub.HouseMode();
  if (std::string_view(mode) == "vacation" || std::string_view(mode) == "away") return true;
  logging::Debugf("[not] %s discarded in %s mode", ctx.msg.Message.Service, mode);
  return ctx.Drop(Reason::kHouseMode, mode);
}

// Device states: reported when new for the device, and recorded on it.
bool analysisTail(Context& ctx, bool verdict) {
  // A refusal passes straight through with the reason its handler recorded, which lets callers
  // wrap a handler's result without testing it first.
  if (!verdict) return false;
  kora::ExtendedKoraMsg& msg = ctx.msg;
  if (msg.AlarmName.empty()) {
    logging::Warnf("Empty alarm name msg: '%s' -> %s %s %v ", msg.Message.Source,
                   msg.Message.Service, msg.Message.Interface, ValueText{msg.Message.Value});
    // The handler named what it did not know; else the message itself is the best name.
    if (ctx.Dropped().reason == Reason::kUnsupportedEvent) return false;
    return ctx.Drop(Reason::kUnsupportedEvent,
                    msg.Message.Interface + " " + korakit::ShortValueText(msg.Message.Value));
  }

  // Asked for after the name check, so the tail needs no device for a message without a name.
  const tesselkit::model::Device& device = ctx.Device().device;
  // Comes before the catalogue check, so an unknown name that counts as a repeat is dropped as
  // kRepeat and logs no error.
  if (!ctx.repeats.isStateNew(msg.AlarmName, device.Alarms, msg.ResourceAddress)) {
    return ctx.Drop(Reason::kRepeat, msg.AlarmName);
  }
  if (!events::HasEvent(msg.AlarmName)) {
    logging::Errorf("[not] Unknown alarm type!");
    return ctx.Drop(Reason::kUnsupportedEvent, msg.AlarmName);
  }
  if (!ctx.repeats.isInitialAllowed(msg.AlarmName, device.Alarms)) {
    return ctx.Drop(Reason::kInitialCleared, msg.AlarmName);
  }
  // Stored last, once the checks above have passed, so a refused state is not recorded as the
  // device's current one.
  ctx.hub.SetDeviceTempState(device.ID, msg.AlarmName);
  return true;
}

// The band comparison takes the place of the repeat suppression.
bool handleTemperature(Context& ctx) {
  kora::ExtendedKoraMsg& msg = ctx.msg;
  TemperatureBands::Edge edge =
      ctx.bands.temperatureEdgeDetection(msg.Message.Value, msg, ctx.Device().device, ctx.hub);
  // Set before the outcome is known, so a message that is not sent carries the edge's name too.
  msg.AlarmName = edge.alarm;
  // The error is only logged; edge.send alone decides whether the message is reported.
  if (edge.err) {
    logging::Write(Level::kError, "[not] Temperature edge detection failed",
                   {logging::F("error", edge.err)});
  }
  // An out-of-range reading is dropped with the reading's own text as detail, other cases with the
  // name of the edge.
  if (!edge.send)
    return ctx.Drop(edge.why, edge.why == Reason::kOutOfRange ? msg.Value : edge.alarm);
  return true;
}

}  // namespace

Analyzer::Analyzer(devices::Client& hub, config::TemperatureThreshold limits, base::Clock& clock)
    : hub_(hub), repeats_(clock), bands_(limits) {}

// Each message gets a fresh Context, so its device and drop reason do not leak into the next one.
// repeats_ and bands_ belong to the Analyzer and outlast the call, which is what lets a message be
// compared with earlier ones.
Analyzer::Verdict Analyzer::Analyze(kora::ExtendedKoraMsg& msg) {
  Context ctx(msg, hub_, repeats_, bands_);
  Verdict verdict;
  verdict.report = notification::analyzeMessage(ctx);
  // Read only after the analysis, because the device and the drop reason are filled in while it
  // runs.
  verdict.device = ctx.Resolved();
  verdict.dropped = ctx.Dropped();
  return verdict;
}

// Tries the service names in turn and returns from the branch that matches. True means the message
// is to be reported under msg.AlarmName.
bool analyzeMessage(Context& ctx) {
  kora::ExtendedKoraMsg& msg = ctx.msg;
  // A view: its comparisons with the names below look at the length first, which rules out
  // nearly every name at once.
  const std::string_view service = msg.Message.Service;

  if (service == "ota") return analysisTail(ctx, handleOTA(ctx));
  if (service == "battery") {
    const Route route = AnalyzeBattery(ctx);
    // kDrop becomes a false verdict, which the tail hands back at once; kTail becomes a true one.
    // Only a map goes on to handleAlarm.
    if (route != Route::kAlarmMapping) return analysisTail(ctx, route == Route::kTail);
    base::Error err = handleAlarm(ctx);
    // Tested before the general error, or an alarm that is ignored on purpose would be logged as a
    // failure.
    if (err.Is(errIgnore)) return false;
    if (err) {
      logging::Errorf("[not] Battery alarm handling error: %v", err);
      return false;
    }
    return analysisTail(ctx, true);
  }
  if (service == "doorman") return analysisTail(ctx, AnalyzeDoorman(ctx));
  if (service == "gateway") return AnalyzeGatewayTest(ctx);
  if (service == "grimhound") return handleGrimHound(ctx);
  if (service == "clbridge") return analysisTail(ctx, AnalyzeClbridge(ctx));
  if (service == "alarm_gas" || service == "alarm_fire" || service == "alarm_heat" ||
      service == "alarm_smoke" || service == "alarm_water" || service == "alarm_burglar") {
    base::Error err = handleAlarm(ctx);
    if (err.Is(errIgnore)) return false;
    if (err) {
      logging::Errorf("[not] Alarm handling error: %v", err);
      return false;
    }
    // Reached for events without a name as well, since handleAlarm returns success for them; the
    // tail's empty-name check refuses those.
    return analysisTail(ctx, true);
  }
  if (service == "door_lock") {
    // With the gate closed handleDoorLock does not run, and the false verdict keeps the tail from
    // touching the device.
    if (!houseModeGateOpen(ctx)) return analysisTail(ctx, false);
    return analysisTail(ctx, handleDoorLock(ctx));
  }
  // This handler and the next two give the final verdict themselves; no tail follows here.
  if (service == "user_code") return handleUserCode(ctx);
  if (service == "alarm_lock") return handleAlarmLock(ctx);
  if (service == "sensor_temp") return handleTemperature(ctx);
  if (service == "barrier_ctrl") {
    if (!houseModeGateOpen(ctx)) return analysisTail(ctx, false);
    return analysisTail(ctx, AnalyzeBarrier(ctx));
  }
  if (service == "alarm_service") {
    // Each case returns, so control does not run on into the tests below. AnalyzeAlarmService does
    // not return kAlarmMapping; it is listed to cover the whole enum.
    switch (AnalyzeAlarmService(ctx)) {
      case Route::kDrop:
        return false;
      case Route::kDirect:
        return true;
      case Route::kTail:
      case Route::kAlarmMapping:
        return analysisTail(ctx, true);
    }
  }
  if (service == "sensor_contact" || service == "sensor_presence") {
    if (!houseModeGateOpen(ctx)) return analysisTail(ctx, false);
    return analysisTail(ctx, AnalyzeContactMotion(ctx));
  }
  logging::Debugf("[not] Unsupported service %s ", service);
  // Clears a name the message may have arrived with, so an unsupported message does not leave with
  // one.
  msg.AlarmName.clear();
  return ctx.Drop(Reason::kNotHandled, msg.Message.Service + " " + msg.Message.Interface);
}

}  // namespace notification
