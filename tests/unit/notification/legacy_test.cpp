// Legacy conversion: hub core changes of devices that are not on the bus, turned into the bus
// reports the ordinary analysis judges.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "unit/notification/analysis_support.hpp"

namespace notification_test::legacy_test {
namespace {

using config::LegacyEvent;
using tesselkit::model::Json;
using tesselkit::model::TesselMsg;

// Feeds hub core change notifications to the legacy conversion, first alone through Convert, then
// through processTessMsg up to the finished report. These rows are the configuration: an attribute
// name selects the service, event text and report type of the bus message to build. Changed builds
// the notifications, and the fixture gives the rows to an engine over the sample house. Two rows
// share the name smoke, which lets the table show that the earlier one decides, and humidity has a
// row although its value is not converted.
std::vector<LegacyEvent> Rows() {
  return {
      {.Name = "smoke",
       .Service = "alarm_fire",
       .Event = "smoke",
       .ReportType = "evt.alarm.report"},
      {.Name = "smoke",
       .Service = "alarm_smoke",
       .Event = "smoke",
       .ReportType = "evt.smoke.report"},
      {.Name = "batteryLevel", .Service = "battery", .Event = "", .ReportType = "evt.lvl.report"},
      {.Name = "batteryPercentage",
       .Service = "battery",
       .Event = "",
       .ReportType = "evt.pct.report"},
      {.Name = "waterLeakage",
       .Service = "alarm_water",
       .Event = "leak",
       .ReportType = "evt.alarm.report"},
      {.Name = "presence",
       .Service = "sensor_presence",
       .Event = "",
       .ReportType = "evt.presence.report"},
      {.Name = "openState",
       .Service = "sensor_contact",
       .Event = "",
       .ReportType = "evt.open.report"},
      {.Name = "temperature",
       .Service = "sensor_temp",
       .Event = "",
       .ReportType = "evt.sensor.report"},
      {.Name = "humidity",
       .Service = "sensor_humid",
       .Event = "",
       .ReportType = "evt.sensor.report"},
  };
}

// A hub core device notification about devices that are not on the bus.
TesselMsg Changed(std::vector<std::pair<int, Json>> devices) {
  // Sets just the type, command and component of the notification, and for each device its
  // identifier and changes. Name, room and type are left out, so whatever a report says about them
  // has to come from the hub data.
  TesselMsg t;
  t.Msg.Type = "notify";
  t.Msg.Data.Cmd = "edit";
  t.Msg.Data.Component = "device";
  for (auto& [id, changes] : devices) {
    tesselkit::model::Device d;
    d.ID = id;
    // An empty JSON object adds nothing here, which is how a test gets a device that is listed but
    // has no changes.
    for (auto& [key, value] : changes.items()) d.Changes[key] = value;
    t.Msg.Data.Param.Device.push_back(std::move(d));
  }
  return t;
}

// Shorthand for the usual case of one device; it wraps the pair in a list and uses the overload
// above.
TesselMsg Changed(int id, Json changes) { return Changed({{id, std::move(changes)}}); }

class LegacyTest : public testing::Test {
 protected:
  // Replaces the engine the bench came with by one that knows the rows, on the same hub and clock.
  // A report queue must therefore be taken in the test body, from the new engine.
  LegacyTest() { bench_.engine = NewEngine(bench_.hub, bench_.clock, 60, Rows()); }
  AnalysisBench bench_;
};

// Each attribute accepts only certain JSON types, and any other type makes it convert to nothing
// instead of raising an error. Smoke, water and presence need a boolean and temperature needs a
// number, while openState takes text or a boolean and batteryLevel takes text or a number.
TEST_F(LegacyTest, ConvertsConfiguredAttributes) {
  struct Case {
    const char* name;
    Json changes;
    const char* service;  // "" when nothing converts
    const char* type;
    const char* value_type;
    // Compared as a whole, so the kind of value counts as well as its size: a temperature sent as
    // the integer 20 must come out as the float 20.0.
    korakit::Value value;
  };
  using Map = std::map<std::string, std::string>;
  // Fractions are cut toward zero, not rounded: 37.9 gives 37, 55.99 gives 55 and -3.7 gives -3. A
  // percentage of 1e30 is beyond a 64-bit integer and converts to nothing. The battery texts
  // become numbers, low 9 and ok 100. For openState only the exact text "open" means true, so
  // "Open" gives false.
  const Case cases[] = {
      {"smoke, first configured row wins",
       {{"smoke", true}},
       "alarm_fire",
       "evt.alarm.report",
       "str_map",
       Map{{"event", "smoke"}, {"status", "true"}}},
      {"smoke over",
       {{"smoke", false}},
       "alarm_fire",
       "evt.alarm.report",
       "str_map",
       Map{{"event", "smoke"}, {"status", "false"}}},
      {"smoke as text", {{"smoke", "true"}}, "", "", "", {}},
      {"water",
       {{"waterLeakage", true}},
       "alarm_water",
       "evt.alarm.report",
       "str_map",
       Map{{"event", "leak"}, {"status", "true"}}},
      {"water as a number", {{"waterLeakage", 1}}, "", "", "", {}},
      {"presence", {{"presence", true}}, "sensor_presence", "evt.presence.report", "bool", true},
      {"presence as text", {{"presence", "yes"}}, "", "", "", {}},
      {"door open", {{"openState", "open"}}, "sensor_contact", "evt.open.report", "bool", true},
      {"door any other text",
       {{"openState", "Open"}},
       "sensor_contact",
       "evt.open.report",
       "bool",
       false},
      {"door as a boolean",
       {{"openState", false}},
       "sensor_contact",
       "evt.open.report",
       "bool",
       false},
      {"door as a number", {{"openState", 1}}, "", "", "", {}},
      {"temperature", {{"temperature", 21.5}}, "sensor_temp", "evt.sensor.report", "float", 21.5},
      {"whole temperature",
       {{"temperature", 20}},
       "sensor_temp",
       "evt.sensor.report",
       "float",
       20.0},
      {"temperature as text", {{"temperature", "21.5"}}, "", "", "", {}},
      {"battery low",
       {{"batteryLevel", "low"}},
       "battery",
       "evt.lvl.report",
       "int",
       std::int64_t{9}},
      {"battery ok",
       {{"batteryLevel", "ok"}},
       "battery",
       "evt.lvl.report",
       "int",
       std::int64_t{100}},
      {"battery level",
       {{"batteryLevel", 37.9}},
       "battery",
       "evt.lvl.report",
       "int",
       std::int64_t{37}},
      {"battery level as a boolean", {{"batteryLevel", true}}, "", "", "", {}},
      {"battery percentage",
       {{"batteryPercentage", 55.99}},
       "battery",
       "evt.pct.report",
       "int",
       std::int64_t{55}},
      {"negative percentage toward zero",
       {{"batteryPercentage", -3.7}},
       "battery",
       "evt.pct.report",
       "int",
       std::int64_t{-3}},
      {"percentage no integer holds", {{"batteryPercentage", 1e30}}, "", "", "", {}},
      {"percentage as text", {{"batteryPercentage", "55"}}, "", "", "", {}},
      {"configured but not convertible", {{"humidity", 40}}, "", "", "", {}},
      {"not configured", {{"energy", 3}, {"rssi", -70}}, "", "", "", {}},
      {"one usable attribute among others",
       {{"humidity", 40}, {"rssi", -70}, {"smoke", true}},
       "alarm_fire",
       "evt.alarm.report",
       "str_map",
       Map{{"event", "smoke"}, {"status", "true"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notification::LegacyConversion out = bench_.engine->Convert(Changed(46, c.changes));
    // Holds for the rows that convert nothing too: an unknown attribute or an unusable value
    // leaves Found false without an error.
    EXPECT_FALSE(out.Err) << out.Err.text();
    const bool converts = std::string(c.service) != "";
    // Stops the whole test on a mismatch, because the checks below make sense only when Found is
    // as expected.
    ASSERT_EQ(out.Found, converts);
    if (!converts) {
      // The identifier is filled in only together with a message, so a caller cannot take 46 from
      // a conversion that found nothing.
      EXPECT_EQ(out.DeviceID, 0);
      continue;
    }
    EXPECT_EQ(out.DeviceID, 46);
    EXPECT_EQ(out.Message.Service, c.service);
    EXPECT_EQ(out.Message.Interface, c.type);
    EXPECT_EQ(out.Message.ValueType, c.value_type);
    EXPECT_EQ(out.Message.Value, c.value);
    // As if the device had sent it: nothing of its own but the value.
    EXPECT_EQ(out.Message.Properties, korakit::Props{});
    EXPECT_EQ(out.Message.Tags, korakit::Tags{});
    EXPECT_EQ(out.Message.Version, "1");
    // Only checked for being present, since the test has no fixed value to compare it with.
    EXPECT_NE(out.Message.UID, "");
    EXPECT_EQ(out.Message.CorrelationID, "");
    EXPECT_EQ(out.Message.Topic, "");
  }
  // The log is not cleared between rows, so this one check shows that no conversion above wrote a
  // line, whether it succeeded or not.
  EXPECT_EQ(bench_.log.All(), std::vector<LogLine>{});
}

// Separates the two ways of converting nothing. A notification without devices or without changes
// sets Err, while an engine without rows returns Found false and no error.
TEST_F(LegacyTest, NothingToConvert) {
  struct Case {
    const char* name;
    TesselMsg msg;
    const char* error;
  };
  // In the last row device 46 has a smoke change that would convert, but device 45 comes first
  // with none. The result is "no changes", so later devices in the list are not looked at.
  const Case cases[] = {
      {"no devices", Changed(std::vector<std::pair<int, Json>>{}), "no devices"},
      {"no changes", Changed(46, Json::object()), "no changes"},
      {"only the first device counts", Changed({{45, Json::object()}, {46, {{"smoke", true}}}}),
       "no changes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notification::LegacyConversion out = bench_.engine->Convert(c.msg);
    EXPECT_FALSE(out.Found);
    EXPECT_EQ(out.DeviceID, 0);
    EXPECT_EQ(out.Err.text(), c.error);
  }

  // Without rows nothing converts, whatever changed.
  auto bare = NewEngine(bench_.hub, bench_.clock);
  // The same smoke change converts in the table test, so the missing rows are what makes the
  // difference here.
  notification::LegacyConversion out = bare->Convert(Changed(46, {{"smoke", true}}));
  EXPECT_FALSE(out.Found);
  EXPECT_FALSE(out.Err);
}

// Throws when the value is not a string map or lacks the key, which fails the running test instead
// of returning an empty text.
std::string Field(const korakit::KoraMessage& report, const char* key) {
  return std::get<StrMap>(report.Value).at(key);
}

// From the hub core message handed to the engine to the report: the device that is not on the
// bus is named, its state is kept like any other device's, and a temperature is judged against
// that device's own room.
TEST_F(LegacyTest, ChangesOfDevicesOffTheBusAreReported) {
  auto queue = bench_.engine->CollectReports();

  // The engine converts the change and analyses the result within this call, so the report can be
  // read without waiting. The map below is compared whole: one key more or less fails the test.
  bench_.engine->processTessMsg(Changed(46, {{"smoke", true}}));
  auto report = queue->try_recv();
  ASSERT_TRUE(report);
  EXPECT_EQ(std::get<StrMap>(report->Value), (StrMap{{"EventName", "smoke_detected"},
                                                     {"RoomId", "3"},
                                                     {"RoomName", "Kitchen"},
                                                     {"DeviceId", "46"},
                                                     {"DeviceName", "Old smoke sensor"},
                                                     {"DeviceType", "sensor_smoke"},
                                                     {"AreaId", "7"},
                                                     {"AreaName", "Ground floor"},
                                                     {"AreaType", "floor"},
                                                     {"MessageContent", ""}}));
  // The state is stored under the device's own identifier; this is what the repeated smoke further
  // down runs into.
  EXPECT_EQ(bench_.hub.Alarms(46), std::vector<std::string>{"smoke_detected"});

  // The repeated smoke is suppressed; the reading is reported.
  bench_.engine->processTessMsg(Changed(46, {{"smoke", true}}));
  EXPECT_FALSE(queue->try_recv());
  // Sent for device 45, so the smoke state already held by device 46 has no part in it. The
  // reading of 31.5 appears unchanged as text in MessageContent.
  bench_.engine->processTessMsg(Changed(45, {{"temperature", 31.5}}));
  report = queue->try_recv();
  ASSERT_TRUE(report);
  EXPECT_EQ(Field(*report, "EventName"), "high_temperature");
  EXPECT_EQ(Field(*report, "DeviceId"), "45");
  EXPECT_EQ(Field(*report, "MessageContent"), "31.5");
  // The reading leaves its alarm name on device 45, apart from the state of device 46.
  EXPECT_EQ(bench_.hub.Alarms(45), std::vector<std::string>{"high_temperature"});

  // A low battery from the old string form.
  bench_.engine->processTessMsg(Changed(46, {{"batteryLevel", "low"}}));
  report = queue->try_recv();
  ASSERT_TRUE(report);
  EXPECT_EQ(Field(*report, "EventName"), "low_battery");
  EXPECT_EQ(Field(*report, "DeviceId"), "46");
  // One change must give one report, so the queue has to be empty after it was read.
  EXPECT_FALSE(queue->try_recv());
}

}  // namespace
}  // namespace notification_test::legacy_test
