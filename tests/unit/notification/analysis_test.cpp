// Message analysis: the dispatch by service, the small handlers, the house-mode gate and the
// common tail, run through the engine's analysis over a real hub data cache.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "unit/notification/analysis_support.hpp"

namespace notification_test::analysis_test {
namespace {

using logging::Level;

// An object message whose value is also decoded, as the bus client leaves both.
kora::ExtendedKoraMsg Object(std::string service, std::string type, std::string json) {
  // The text is passed on without a move because the next line still has to parse it.
  kora::ExtendedKoraMsg m = ObjectMsg(std::move(service), std::move(type), json);
  // Malformed text would throw here and fail the test before the engine runs. A device_id of 12
  // without quotes is valid JSON, so that case gets past this line and fails only when the engine
  // reads the field as text.
  m.Message.Value = nlohmann::ordered_json::parse(json);
  return m;
}

// Every case runs in home mode, so the services that get a name here are not held back by the
// house mode. The handlers differ in how they treat odd input: doorman takes a missing secure_mode
// as off and still returns true, clbridge leaves unknown text unnamed with a warning, and gateway
// drops another message type with an info line.
TEST(AnalysisTest, SmallHandlers) {
  // The battery limit is strict: level 9 gives low_battery and level 10 gives nothing. Battery
  // also accepts an alarm map, which follows the same status rule as the alarm services, so a map
  // without status is an error. A value that is neither a number nor a map fails with a line of
  // its own.
  const AnalysisCase cases[] = {
      {"battery below 10",
       "home",
       BusMsg("battery", "evt.lvl.report", std::int64_t{9}),
       true,
       "low_battery",
       {}},
      {"battery at 10",
       "home",
       BusMsg("battery", "evt.lvl.report", std::int64_t{10}),
       false,
       "",
       {}},
      {"battery as an alarm map",
       "home",
       BusMsg("battery", "evt.alarm.report", StrMap{{"event", "low_battery"}, {"status", "activ"}}),
       true,
       "low_battery",
       {}},
      {"battery alarm map without status",
       "home",
       BusMsg("battery", "evt.alarm.report", StrMap{{"event", "low_battery"}}),
       false,
       "",
       {{Level::kError,
         "[not] Battery alarm handling error: missing status in alarm message: DISCARDING the "
         "message, no event name, unsupported alarm"}}},
      {"battery neither number nor map",
       "home",
       BusMsg("battery", "evt.lvl.report", "low"),
       false,
       "",
       {{Level::kError, "[not] Error parsing the battery alarm msg=&{{evt.lvl.report battery *"}}},
      {"doorman activ",
       "home",
       BusMsg("doorman", "evt.mode.report", StrMap{{"secure_mode", "activ"}}),
       true,
       "door_secure_mode_on",
       {}},
      {"doorman true",
       "home",
       BusMsg("doorman", "evt.mode.report", StrMap{{"secure_mode", "true"}}),
       true,
       "door_secure_mode_on",
       {}},
      {"doorman active is off",
       "home",
       BusMsg("doorman", "evt.mode.report", StrMap{{"secure_mode", "active"}}),
       true,
       "door_secure_mode_off",
       {}},
      {"doorman without the entry",
       "home",
       BusMsg("doorman", "evt.mode.report", StrMap{}),
       true,
       "door_secure_mode_off",
       {}},
      {"doorman not a map",
       "home",
       BusMsg("doorman", "evt.mode.report", true),
       false,
       "",
       {{Level::kError, "[not] Error parsing the message. Expected strMap"},
        {Level::kError, kParsePairSecond}}},
      {"clbridge connected",
       "home",
       BusMsg("clbridge", "evt.cloud.report", "connected"),
       true,
       "hub_online",
       {}},
      {"clbridge disconnected",
       "home",
       BusMsg("clbridge", "evt.cloud.report", "disconnected"),
       true,
       "hub_offline",
       {}},
      {"clbridge other text",
       "home",
       BusMsg("clbridge", "evt.cloud.report", "online"),
       false,
       "",
       {{Level::kWarning, "Empty alarm name msg: '' -> clbridge evt.cloud.report online "}}},
      {"clbridge not a string",
       "home",
       BusMsg("clbridge", "evt.cloud.report", std::int64_t{1}),
       false,
       "",
       {{Level::kError,
         "[not] clbridge parsing message=evt.cloud.report err type=*errors.errorString "
         "exp=string"}}},
      {"gateway test",
       "home",
       Object("gateway", "cmd.test.start", R"({"device_id":"12","topic":"x"})"),
       true,
       "smoke_detected",
       {}},
      {"gateway other type",
       "home",
       Object("gateway", "cmd.test.stop", R"({"device_id":"12"})"),
       false,
       "",
       {{Level::kInfo, "[not] Unsupported test service message"}}},
      {"gateway value not an object",
       "home",
       Object("gateway", "cmd.test.start", R"({"device_id":12})"),
       false,
       "",
       {{Level::kError, "[not] Super error in gateway (test) KORA message!!!!"},
        {Level::kInfo, "json: cannot unmarshal number into Go struct field*"}}},
      {"unsupported service",
       "home",
       BusMsg("thermostat", "evt.x.report", true),
       false,
       "",
       {{Level::kDebug, "[not] Unsupported service thermostat "}}},
  };
  // The returned log lines are not needed, since the helper has already compared verdict, name and
  // log.
  for (const AnalysisCase& c : cases) RunAnalysisCase(c);
}

// The gate opens in away and vacation and stays shut in every other mode tried, including the
// unknown name night. A message stopped by it leaves no name and logs one debug line with the
// service and the mode, so a missing notification can be traced to the mode.
TEST(AnalysisTest, HouseModeGate) {
  // Getting through the gate is not enough to get a name. Barrier text "half" ends unnamed without
  // a warning, unlike unknown clbridge text, and a value of the wrong type logs two errors. The
  // false values count as events too: they give motion_ok and contact_closed.
  const AnalysisCase cases[] = {
      {"barrier at home",
       "home",
       BusMsg("barrier_ctrl", "evt.state.report", "closed"),
       false,
       "",
       {{Level::kDebug, "[not] barrier_ctrl discarded in home mode"}}},
      {"barrier in an unknown mode",
       "night",
       BusMsg("barrier_ctrl", "evt.state.report", "open"),
       false,
       "",
       {{Level::kDebug, "[not] barrier_ctrl discarded in night mode"}}},
      {"barrier away",
       "away",
       BusMsg("barrier_ctrl", "evt.state.report", "closed"),
       true,
       "barrier_closed",
       {}},
      {"barrier on vacation",
       "vacation",
       BusMsg("barrier_ctrl", "evt.state.report", "open"),
       true,
       "barrier_opened",
       {}},
      {"barrier other text",
       "away",
       BusMsg("barrier_ctrl", "evt.state.report", "half"),
       false,
       "",
       {}},
      {"barrier not a string",
       "away",
       BusMsg("barrier_ctrl", "evt.state.report", true),
       false,
       "",
       {{Level::kError, "[not] Error parsing the message. Expected string"},
        {Level::kError, kParsePairSecond}}},
      {"motion stopped away",
       "away",
       BusMsg("sensor_presence", "evt.presence.report", false, kMotionTopic),
       true,
       "motion_ok",
       {}},
      {"motion at home",
       "home",
       BusMsg("sensor_presence", "evt.presence.report", true, kMotionTopic),
       false,
       "",
       {{Level::kDebug, "[not] sensor_presence discarded in home mode"}}},
      {"contact opened on vacation",
       "vacation",
       BusMsg("sensor_contact", "evt.open.report", true),
       true,
       "contact_opened",
       {}},
      {"contact closed away",
       "away",
       BusMsg("sensor_contact", "evt.open.report", false),
       true,
       "contact_closed",
       {}},
      {"contact not a bool",
       "away",
       BusMsg("sensor_contact", "evt.open.report", "open"),
       false,
       "",
       {{Level::kError, "[not] Error parsing value from sensor_contact act=string exp=bool"},
        {Level::kError, kParsePairSecond}}},
      {"door lock at home",
       "home",
       BusMsg("door_lock", "evt.lock.report", StrMap{}),
       false,
       "",
       {{Level::kDebug, "[not] door_lock discarded in home mode"}}},
  };
  for (const AnalysisCase& c : cases) RunAnalysisCase(c);
}

// Event and status are read together. For fire_escalated, "activ" and "true" mean escalated, and
// "active" falls to fire_deescalated. For fire, canceled_by_user gives a name only with a numeric
// device_id, and "activ" gives none and ends in the empty name warning.
TEST(AnalysisTest, FireAlarmService) {
  // Fixes service and type so that a case shows only its map. The last case calls BusMsg itself
  // because its value is text.
  auto service = [](StrMap value) {
    return BusMsg("alarm_service", "evt.alarm.report", std::move(value));
  };
  // An empty list of lines does not mean a silent run: ExpectLines lets unexpected info and debug
  // lines pass and fails only on warnings and errors. This is why "escalated" can list its info
  // line and "escalated true" can leave it out.
  const AnalysisCase cases[] = {
      {"escalated",
       "home",
       service({{"event", "fire_escalated"}, {"status", "activ"}}),
       true,
       "fire_escalated",
       {{Level::kInfo, "Alarm service evt=fire_escalated status=activ type=evt.alarm.report"}}},
      {"escalated true",
       "home",
       service({{"event", "fire_escalated"}, {"status", "true"}}),
       true,
       "fire_escalated",
       {}},
      {"de-escalated",
       "home",
       service({{"event", "fire_escalated"}, {"status", "active"}}),
       true,
       "fire_deescalated",
       {}},
      {"cancelled from the app",
       "home",
       service({{"event", "fire"}, {"status", "canceled_by_user"}, {"device_id", "21"}}),
       true,
       "fire_suppressed_app",
       {}},
      {"cancelled without device",
       "home",
       service({{"event", "fire"}, {"status", "canceled_by_user"}}),
       false,
       "",
       {{Level::kError, "[not] Error parsing device_id in alarm_service fire canceled_by_user"}}},
      {"cancelled with a device that is no number",
       "home",
       service({{"event", "fire"}, {"status", "canceled_by_user"}, {"device_id", "x1"}}),
       false,
       "",
       {{Level::kError, "[not] Error parsing device_id in alarm_service fire canceled_by_user"}}},
      {"without event",
       "home",
       service({{"status", "activ"}}),
       false,
       "",
       {{Level::kError, "[not] alarm_service message without event field"}}},
      {"without status",
       "home",
       service({{"event", "fire_escalated"}}),
       false,
       "",
       {{Level::kError, "[not] alarm_service message without status field"}}},
      {"other event",
       "home",
       service({{"event", "fire"}, {"status", "activ"}}),
       false,
       "",
       {{Level::kInfo, "Alarm service evt=fire status=activ type=evt.alarm.report"},
        {Level::kWarning,
         "Empty alarm name msg: '' -> alarm_service evt.alarm.report map[event:fire "
         "status:activ] "}}},
      {"not a map",
       "home",
       BusMsg("alarm_service", "evt.alarm.report", "fire"),
       false,
       "",
       {{Level::kError, "[not] Error parsing the message. Expected strMap"},
        {Level::kError, kParsePairSecond}}},
  };
  for (const AnalysisCase& c : cases) RunAnalysisCase(c);
}

// The two handlers treat a bad identifier differently: cancelling a fire with "x1" is refused,
// while a test request with "twelve" is accepted with identifier 0. One bench serves all the
// messages, which works because each check reads only the message or a log line found by its text.
TEST(AnalysisTest, IdentifiersTakenFromTheValue) {
  AnalysisBench bench;
  kora::ExtendedKoraMsg cancelled =
      BusMsg("alarm_service", "evt.alarm.report",
             StrMap{{"event", "fire"}, {"status", "canceled_by_user"}, {"device_id", "21"}});
  ASSERT_TRUE(bench.engine->Analyze(cancelled));
  // The map holds the text "21" and the handler leaves the number 21 here, the field that the
  // common tail consults first when it looks for the device.
  EXPECT_EQ(cancelled.LegacyDeviceID, 21);

  kora::ExtendedKoraMsg bad_id =
      BusMsg("alarm_service", "evt.alarm.report",
             StrMap{{"event", "fire"}, {"status", "canceled_by_user"}, {"device_id", "x1"}});
  EXPECT_FALSE(bench.engine->Analyze(bad_id));
  // A missing device_id and a malformed one log the same text, so only the error field tells which
  // of them happened.
  EXPECT_EQ(bench.log.Field("[not] Error parsing device_id in alarm_service fire canceled_by_user",
                            "error"),
            "strconv.Atoi: parsing \"x1\": invalid syntax");

  // The test request names the device as text; what is not a number names no device.
  for (auto [id, want] : {std::pair{"12", 12}, {"+7", 7}, {"twelve", 0}, {"", 0}}) {
    // The leading std::string is what makes the plus signs join text, as id is a plain character
    // pointer. With "12" the result is {"device_id":"12"}.
    kora::ExtendedKoraMsg test =
        Object("gateway", "cmd.test.start", std::string(R"({"device_id":")") + id + R"("})");
    // The verdict is true for all four identifiers, so a bad one shows only as 0 in
    // LegacyDeviceID. A leading plus sign is accepted: "+7" gives 7.
    ASSERT_TRUE(bench.engine->Analyze(test)) << id;
    EXPECT_EQ(test.LegacyDeviceID, want) << id;
  }
}

// A handler that cannot read its value logs two error lines in a fixed order: first the short one
// with the getter's error as a field, then the dump of the message.
TEST(AnalysisTest, ParseFailureCarriesTheGetterErrorAndTheWholeMessage) {
  AnalysisBench bench;
  // The topic names alarm_smoke, yet the doorman handler answers, because the dispatch goes by the
  // message's service and not by its topic.
  kora::ExtendedKoraMsg msg = BusMsg("doorman", "evt.mode.report", true, kSmokeAlarmTopic, "21_0");
  EXPECT_FALSE(bench.engine->Analyze(msg));
  // In this text type= names the type that was asked for and exp= the type the value really has.
  EXPECT_EQ(bench.log.Field("[not] Error parsing the message. Expected strMap", "error"),
            "invalid value=true type=map[string]string exp=bool");
  const std::vector<LogLine> lines = bench.log.All();
  // Stops the test before lines[1] would be read out of bounds. The count also covers info and
  // debug lines, which ExpectLines would let pass.
  ASSERT_EQ(lines.size(), 2u);
  // The whole dump is compared here, while the case tables match only its start through
  // kParsePairSecond. The topic passed to BusMsg appears as the outer Address, and the inner Topic
  // stays empty.
  EXPECT_EQ(lines[1].message,
            "&{Message:{Interface:evt.mode.report Service:doorman ValueType: Value:true "
            "ValueObj: Tags:[] Properties:map[] Storage:<nil> Version: CorrelationID: "
            "ResponseToTopic: Source: CreationTime: UID: Topic:} ResourceAddress:21_0 "
            "AlarmName: LegacyDeviceID:0 DeviceID:0 Value: ResourceName: "
            "Address:pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_smoke/ad:21_0}");
}

// Which device the tail records the new state on, first rule that applies.
TEST(AnalysisTest, TailResolvesTheDevice) {
  // Each row takes away the source that won in the row before, so the expected device moves from
  // 31 to 32, 21 and 33. An identifier of 0 counts as not set.
  struct Resolution {
    const char* name;
    int legacy_id;
    int device_id;
    const char* topic;
    const char* resource_addr;
    std::int32_t recorded_on;
  };
  // In the third row the topic says 21 and the resource address 33, and the topic wins. The topic
  // of the last row stops after ad:1 and has no device part, so 33_0 is used and gives device 33.
  const Resolution cases[] = {
      {"legacy identifier first", 31, 32, kSmokeAlarmTopic, "33_0", 31},
      {"then device identifier", 0, 32, kSmokeAlarmTopic, "33_0", 32},
      {"then the topic", 0, 0, kSmokeAlarmTopic, "33_0", 21},
      {"then the resource address", 0, 0, "pt:j1/mt:evt/rn:zw/ad:1", "33_0", 33},
  };
  for (const Resolution& c : cases) {
    SCOPED_TRACE(c.name);
    AnalysisBench bench;
    kora::ExtendedKoraMsg msg = BusMsg(
        "alarm_burglar", "evt.alarm.report",
        StrMap{{"event", "tamper_removed_cover"}, {"status", "activ"}}, c.topic, c.resource_addr);
    msg.LegacyDeviceID = c.legacy_id;
    msg.DeviceID = c.device_id;
    ASSERT_TRUE(bench.engine->Analyze(msg));
    // All four candidates are checked, so the test also fails if the state lands on a second
    // device besides the right one.
    for (std::int32_t id : {21, 31, 32, 33}) {
      EXPECT_EQ(bench.hub.Alarms(id), id == c.recorded_on ? std::vector<std::string>{"tamper"}
                                                          : std::vector<std::string>{})
          << "device " << id;
    }
  }
}

// Throws if the report holds no string map or lacks the key. A missing entry therefore fails the
// test and cannot pass for an empty one, which matters where an empty DeviceId is expected.
std::string ReportValue(const korakit::KoraMessage& report, const std::string& key) {
  return std::get<StrMap>(report.Value).at(key);
}

// The road to the report: names attached, repeats and directly reported events.
TEST(AnalysisTest, ReportsOfAnalysedMessages) {
  // The steps share one house and depend on their order: the first smoke alarm creates the state
  // that makes the second a repeat, and the last step changes the mode for good.
  AnalysisBench bench("away");
  // One queue serves the whole test. Each step must take out its own report, or the next step
  // would read the old one as its result.
  auto queue = bench.engine->CollectReports();

  // Kept in a variable because exactly the same message is sent again below.
  auto smoke = BusMsg("alarm_smoke", "evt.alarm.report",
                      StrMap{{"event", "smoke"}, {"status", "activ"}}, kSmokeAlarmTopic, "21_0");
  bench.engine->processInboundMsg(smoke);
  auto report = queue->try_recv();
  ASSERT_TRUE(report);
  // Comparing the whole map catches extra keys as well as missing ones. The message carries only
  // the address of device 21; the room, area and device names come from the house data, with the
  // numbers as text.
  EXPECT_EQ(std::get<StrMap>(report->Value), (StrMap{{"EventName", "smoke_detected"},
                                                     {"RoomId", "3"},
                                                     {"RoomName", "Kitchen"},
                                                     {"DeviceId", "21"},
                                                     {"DeviceName", "Smoke sensor"},
                                                     {"DeviceType", "sensor_smoke"},
                                                     {"AreaId", "7"},
                                                     {"AreaName", "Ground floor"},
                                                     {"AreaType", "floor"},
                                                     {"MessageContent", ""}}));
  // The name recorded on the device is what the next smoke message is measured against.
  EXPECT_EQ(bench.hub.Alarms(21), std::vector<std::string>{"smoke_detected"});

  // Leaves only the lines of the second pass for the check below.
  bench.log.Clear();
  bench.engine->processInboundMsg(smoke);
  EXPECT_FALSE(queue->try_recv()) << "a repeated state is not reported";
  // The line names the event as it arrived, smoke, and not the reported name smoke_detected.
  ExpectLines(bench.log, {{Level::kInfo, "[not] Alarm=smoke duplicated"}});

  // Escalation concerns the whole house: no device, still reported.
  bench.engine->processInboundMsg(BusMsg("alarm_service", "evt.alarm.report",
                                         StrMap{{"event", "fire_escalated"}, {"status", "activ"}}));
  report = queue->try_recv();
  ASSERT_TRUE(report);
  EXPECT_EQ(ReportValue(*report, "EventName"), "fire_escalated");
  // The entry is present and empty when no device is involved.
  EXPECT_EQ(ReportValue(*report, "DeviceId"), "");

  // Cancelled from the app: the device named in the value, reported every time.
  for (int i = 0; i < 2; ++i) {
    // Two identical rounds are needed, since a repeat check would let the first through and drop
    // only the second.
    bench.engine->processInboundMsg(
        BusMsg("alarm_service", "evt.alarm.report",
               StrMap{{"event", "fire"}, {"status", "canceled_by_user"}, {"device_id", "21"}}));
    report = queue->try_recv();
    ASSERT_TRUE(report) << i;
    EXPECT_EQ(ReportValue(*report, "EventName"), "fire_suppressed_app");
    EXPECT_EQ(ReportValue(*report, "DeviceName"), "Smoke sensor");
  }

  // The test request bypasses the repeat suppression although the sensor already reports smoke.
  for (int i = 0; i < 2; ++i) {
    bench.engine->processInboundMsg(
        Object("gateway", "cmd.test.start", R"({"device_id":"21","topic":"t"})"));
    report = queue->try_recv();
    ASSERT_TRUE(report) << i;
    EXPECT_EQ(ReportValue(*report, "EventName"), "smoke_detected");
    // The number is taken from the request's value, as the message is built without a topic or
    // address to find the device by.
    EXPECT_EQ(ReportValue(*report, "DeviceId"), "21");
  }

  // Motion while away, found by its topic.
  bench.engine->processInboundMsg(
      BusMsg("sensor_presence", "evt.presence.report", true, kMotionTopic));
  report = queue->try_recv();
  ASSERT_TRUE(report);
  EXPECT_EQ(ReportValue(*report, "EventName"), "motion_detected");
  EXPECT_EQ(ReportValue(*report, "DeviceName"), "Motion");

  // The same motion once the family is home again.
  bench.hub.SetMode("home");
  bench.engine->processInboundMsg(
      BusMsg("sensor_presence", "evt.presence.report", false, kMotionTopic));
  // The mode is read anew for each message, so the running engine follows the change at once. In
  // an away house the same false value is named motion_ok, as the gate test shows.
  EXPECT_FALSE(queue->try_recv());
}

}  // namespace
}  // namespace notification_test::analysis_test
