// Smoke watchdog findings: reading the finding, naming the event and the area filter, through
// the engine's analysis over a real hub data cache.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "support/watchdog_building.hpp"
#include "unit/notification/analysis_support.hpp"

namespace notification_test::smoke_watchdog_test {
namespace {

using logging::Level;

// A watchdog report as the bus client hands it over: the object kept as raw text.
kora::ExtendedKoraMsg Finding(std::string json, std::string type = "evt.alert.sys_report") {
  return ObjectMsg("grimhound", std::move(type), std::move(json));
}

// Builds the JSON text by joining strings. The id goes in as it stands, so the caller chooses its
// JSON type: R"("7")" gives the string "7", while a plain "7" gives the number 7. Nothing is
// escaped, so arguments must not hold quotes or backslashes.
std::string Report(const std::string& name, const std::string& state, const std::string& id,
                   const std::string& addr = "zw:12") {
  return R"({"name":")" + name + R"(","state":")" + state + R"(","payload":{"device_addr":")" +
         addr + R"(","device_id":)" + id + "}}";
}

// One finding and what analysis must make of it. AlarmName and DeviceID are checked on refused
// messages too, since they show how far the analysis got. The lines are those that matter to the
// case and need not be the full log: the second area case leaves out the arrival line that the
// first one lists.
struct Case {
  const char* name;
  kora::ExtendedKoraMsg msg;
  bool verdict;
  const char* alarm;
  int device_id;
  std::vector<LogLine> lines;
};

class GrimHoundTest : public testing::Test {
 protected:
  // Loads the devices, rooms and areas that the filter looks up, then drops whatever was logged
  // meanwhile, so that tests see only lines from their own messages.
  GrimHoundTest() {
    LoadBuilding(bench_.hub);
    bench_.log.Clear();
  }

  // Cases share one bench, which works because findings leave no state on the sensor. Only the log
  // must be cleared between them. The message is copied because Analyze writes the name, device
  // and address into it.
  void Run(const Case& c) {
    SCOPED_TRACE(c.name);
    bench_.log.Clear();
    kora::ExtendedKoraMsg msg = c.msg;
    EXPECT_EQ(bench_.engine->Analyze(msg), c.verdict);
    EXPECT_EQ(msg.AlarmName, c.alarm);
    EXPECT_EQ(msg.DeviceID, c.device_id);
    ExpectLines(bench_.log, c.lines);
  }

  AnalysisBench bench_;
};

TEST_F(GrimHoundTest, AreaFilter) {
  // The filter pairs the event with the type of the sensor's area. Sensor 7 is in a common area,
  // where the 3 h finding passes and the 12 h one does not. Sensor 8 is in a residential area,
  // where the 3 h finding fails and the 60 min one passes. Another area type, a room without an
  // area, no room or an unknown sensor ends in refusal. The event is named before filtering, so
  // refused findings keep their AlarmName and DeviceID.
  const Case cases[] = {
      {"short-term finding in a common area",
       Finding(Report("smoke_sensor_lost_3h", "open", R"("7")")),
       true,
       "smoke_sensor_lost_3h",
       7,
       {{Level::kInfo, "New GrimHound message dev_addr=zw:12 name=smoke_sensor_lost_3h"},
        {Level::kInfo, "[not] Alarm=smoke_sensor_lost_3h from Smoke deviceID=7"},
        {Level::kDebug, "[not] Device=Stairwell is in area=Stairs type=common"},
        {Level::kInfo, "[not] SmokeTampered6hSafe passed filtering"}}},
      {"short-term finding in a residential area",
       Finding(Report("smoke_sensor_lost_3h", "open", R"("8")")),
       false,
       "smoke_sensor_lost_3h",
       8,
       {{Level::kDebug, "[not] Device=hallway is in area=Flat 3 type=residential"},
        {Level::kInfo, "Smoke alarm didn't pass the filter of area/event type"}}},
      {"mains back after an hour, residential",
       Finding(Report("smoke_sensor_ac_off_60", "closed", R"("8")")),
       true,
       "smoke_sensor_ac_on_60min",
       8,
       {{Level::kInfo, "[not] SmokeTampered12hSafe passed filtering"}}},
      {"long-term finding in a common area",
       Finding(Report("smoke_sensor_lost_12h", "open", R"("7")")),
       false,
       "smoke_sensor_lost_12h",
       7,
       {{Level::kInfo, "Smoke alarm didn't pass the filter of area/event type"}}},
      {"any area of another kind",
       Finding(Report("smoke_sensor_ac_off", "open", R"("9")")),
       false,
       "smoke_sensor_ac_off",
       9,
       {{Level::kDebug, "[not] Device=Cellar is in area=Block type=mdu"},
        {Level::kInfo, "Smoke alarm didn't pass the filter of area/event type"}}},
      {"a room in no area",
       Finding(Report("smoke_sensor_ac_off", "open", R"("10")")),
       false,
       "smoke_sensor_ac_off",
       10,
       {{Level::kWarning, "[not] Device Sensor 10 is not in a room=23"},
        {Level::kInfo, "Smoke alarm didn't pass the filter of area/event type"}}},
      {"a sensor in no room",
       Finding(Report("smoke_sensor_ac_off", "open", R"("11")")),
       false,
       "smoke_sensor_ac_off",
       11,
       {{Level::kWarning, "[not] Alarm for smoke, device=11 not found"},
        {Level::kInfo, "Smoke alarm didn't pass the filter of area/event type"}}},
      {"an unknown sensor",
       Finding(Report("smoke_sensor_ac_off", "open", R"("99")")),
       false,
       "smoke_sensor_ac_off",
       99,
       {{Level::kWarning, "[not] Alarm for smoke, device=99 not found"},
        {Level::kInfo, "Smoke alarm didn't pass the filter of area/event type"}}},
  };
  for (const Case& c : cases) Run(c);
}

TEST_F(GrimHoundTest, EventNames) {
  // Pairs the name in the report with the events it becomes: one for state "open" and one for
  // "closed".
  struct Name {
    const char* name;
    const char* open;
    const char* closed;
    const char* id;  // a sensor in the area that lets both through
  };
  // The event is not simply the reported name. "closed" turns lost into restored and ac_off into
  // ac_on, and smoke_sensor_ac_off_60 gains "min" even when open. A new name therefore needs both
  // of its events spelled out.
  const Name names[] = {
      {"smoke_sensor_ac_off", "smoke_sensor_ac_off", "smoke_sensor_ac_on", R"("7")"},
      {"smoke_sensor_lost_3h", "smoke_sensor_lost_3h", "smoke_sensor_restored_3h", R"("7")"},
      {"smoke_sensor_lost_12h", "smoke_sensor_lost_12h", "smoke_sensor_restored_12h", R"("8")"},
      {"smoke_sensor_ac_off_60", "smoke_sensor_ac_off_60min", "smoke_sensor_ac_on_60min", R"("8")"},
      {"smoke_sensor_tempered_6h", "smoke_sensor_tempered_6h", "smoke_sensor_tempered_safe_6h",
       R"("7")"},
  };
  for (const Name& n : names) {
    // Only the first pair is written with its type, which also fixes the type of the second.
    for (auto [state, alarm] : {std::pair{"open", n.open}, {"closed", n.closed}}) {
      SCOPED_TRACE(std::string(n.name) + " " + state);
      kora::ExtendedKoraMsg msg = Finding(Report(n.name, state, n.id));
      // A true verdict needs the right area as well as the right name, which is why each row
      // carries its own sensor. With sensor 8 the 3 h finding would be refused.
      EXPECT_TRUE(bench_.engine->Analyze(msg));
      EXPECT_EQ(msg.AlarmName, alarm);
      // Made from device_addr: "zw:12" loses its prefix and gains "_0".
      EXPECT_EQ(msg.ResourceAddress, "12_0");
    }
  }
}

TEST_F(GrimHoundTest, MalformedReports) {
  const char* const new_lost = "New GrimHound message dev_addr=zw:12 name=smoke_sensor_lost_3h";
  // The cases follow the analysis inwards. A wrong type, an unusable payload, a bad device_addr or
  // a missing name stops it before the arrival line, which needs both address and name. An
  // unsupported name or unknown state stops it just after that line. In these cases AlarmName
  // stays empty and DeviceID 0. A bad device_id does not stop it: the event is named, the
  // identifier stays 0, and the area filter refuses it because device 0 is not found.
  const Case cases[] = {
      {"another message type",
       Finding(Report("smoke_sensor_lost_3h", "open", R"("7")"), "evt.alert.other"),
       false,
       "",
       0,
       {}},
      {"no payload",
       Finding(R"({"name":"smoke_sensor_lost_3h","state":"open"})"),
       false,
       "",
       0,
       {{Level::kWarning, "[not] GrimHound message with empty payload"}}},
      {"empty payload",
       Finding(R"({"name":"smoke_sensor_lost_3h","state":"open","payload":{}})"),
       false,
       "",
       0,
       {{Level::kWarning, "[not] GrimHound message with empty payload"}}},
      {"payload not an object",
       Finding(R"({"name":"smoke_sensor_lost_3h","state":"open","payload":"zw:12"})"),
       false,
       "",
       0,
       {{Level::kWarning, "[not] GrimHound message with empty payload"}}},
      {"no device_addr",
       Finding(R"({"name":"smoke_sensor_lost_3h","state":"open","payload":{"device_id":"7"}})"),
       false,
       "",
       0,
       {{Level::kWarning, "No device_addr in payload"}}},
      {"device_addr without a colon",
       Finding(Report("smoke_sensor_lost_3h", "open", R"("7")", "zw12")),
       false,
       "",
       0,
       {{Level::kWarning, "Invalid device_addr=zw12 in payload"}}},
      {"no name",
       Finding(R"({"state":"open","payload":{"device_addr":"zw:12","device_id":"7"}})"),
       false,
       "",
       0,
       {{Level::kWarning, "No name in grim hound message"}}},
      {"unsupported name",
       Finding(Report("smoke_sensor_hot", "open", R"("7")")),
       false,
       "",
       0,
       {{Level::kInfo, "New GrimHound message dev_addr=zw:12 name=smoke_sensor_hot"},
        {Level::kError, "Unsupported Grim Hound Event: smoke_sensor_hot"}}},
      {"unknown state",
       Finding(Report("smoke_sensor_lost_3h", "pending", R"("7")")),
       false,
       "",
       0,
       {{Level::kInfo, new_lost}}},
      {"device_id as a number",
       Finding(Report("smoke_sensor_lost_3h", "open", "7")),
       false,
       "smoke_sensor_lost_3h",
       0,
       {{Level::kError, "[not] Device_id=7(float64) not string in grimhound msg"},
        {Level::kWarning, "[not] Alarm for smoke, device=0 not found"},
        {Level::kInfo, "Smoke alarm didn't pass the filter of area/event type"}}},
      {"device_id not a number",
       Finding(Report("smoke_sensor_lost_3h", "open", R"("7a")")),
       false,
       "smoke_sensor_lost_3h",
       0,
       {{Level::kError, "[not] Device_id=7a(string) not int in grimhound msg"},
        {Level::kWarning, "[not] Alarm for smoke, device=0 not found"},
        {Level::kInfo, "Smoke alarm didn't pass the filter of area/event type"}}},
      {"no device_id",
       Finding(
           R"({"name":"smoke_sensor_lost_3h","state":"open","payload":{"device_addr":"zw:12"}})"),
       false,
       "smoke_sensor_lost_3h",
       0,
       {{Level::kError, "[not] Device_id not found in grimhound msg=map[device_addr:zw:12]"},
        {Level::kWarning, "[not] Alarm for smoke, device=0 not found"},
        {Level::kInfo, "Smoke alarm didn't pass the filter of area/event type"}}},
      {"value not a JSON object",
       Finding(R"(["smoke_sensor_lost_3h"])"),
       false,
       "",
       0,
       {{Level::kError,
         "[not] Error parsing grim hound message=&{{evt.alert.sys_report grimhound *"}}},
  };
  for (const Case& c : cases) Run(c);

  // Only the address part of "device_addr" names the resource.
  kora::ExtendedKoraMsg msg = Finding(Report("smoke_sensor_lost_3h", "open", R"("7")", "zw:5:ep2"));
  // "zw:5:ep2" gives "5_0": the text after the second colon is dropped as well as the prefix.
  EXPECT_TRUE(bench_.engine->Analyze(msg));
  EXPECT_EQ(msg.ResourceAddress, "5_0");
}

TEST_F(GrimHoundTest, LostContactIsNeverAnnounced) {
  for (const char* state : {"open", "closed"}) {
    SCOPED_TRACE(state);
    bench_.log.Clear();
    // Sensor 7 is in the common area where other findings pass, so the refusal is due to the event
    // itself and not to the area.
    kora::ExtendedKoraMsg msg = Finding(Report("contact_lost", state, R"("7")"));
    EXPECT_FALSE(bench_.engine->Analyze(msg));
    // Unlike a finding stopped by the area filter, this one is dropped before it gets an event
    // name.
    EXPECT_EQ(msg.AlarmName, "");
    // Only the arrival is logged; the drop itself says nothing.
    EXPECT_EQ(bench_.log.All(),
              (std::vector<LogLine>{
                  {Level::kInfo, "New GrimHound message dev_addr=zw:12 name=contact_lost"}}));
  }
}

TEST_F(GrimHoundTest, ValueThatCannotBeReadNamesTheCause) {
  // Filled in by hand, because Finding makes object messages only and this test needs a wrong
  // value type and then a missing value.
  kora::ExtendedKoraMsg msg;
  msg.Message.Service = "grimhound";
  msg.Message.Interface = "evt.alert.sys_report";
  msg.Message.ValueType = "str_map";
  // The map holds a valid event name, yet the message is refused: the value type decides whether
  // the finding is read at all.
  msg.Message.Value = StrMap{{"name", "smoke_sensor_lost_3h"}};
  EXPECT_FALSE(bench_.engine->Analyze(msg));

  msg.Message.ValueType = "object";
  // The type is right now but there is no raw text to parse, so a different cause must be logged.
  msg.Message.Value = {};
  EXPECT_FALSE(bench_.engine->Analyze(msg));

  const std::vector<LogLine> lines = bench_.log.All();
  // The log is not cleared between the two calls, so it holds one line for each. The count is
  // asserted because both lines are indexed below.
  ASSERT_EQ(lines.size(), 2u);
  // Only the end is compared, as that is where the line states the cause.
  EXPECT_TRUE(lines[0].message.ends_with(" err:unsupported value type: str_map"))
      << lines[0].message;
  EXPECT_TRUE(lines[1].message.ends_with(" err:payloadBytes of message is nil"))
      << lines[1].message;
}

// Reported straight away with the sensor named by its identifier: no repeat suppression and no
// state kept for the sensor.
TEST_F(GrimHoundTest, EveryPassingFindingIsReported) {
  auto queue = bench_.engine->CollectReports();
  // The same finding comes twice with the clock standing still. With repeat suppression the second
  // round would find an empty queue.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Runs the full path, analysis and then sending, where the other tests stop after Analyze.
    bench_.engine->processInboundMsg(Finding(Report("smoke_sensor_lost_3h", "open", R"("7")")));
    auto report = queue->try_recv();
    ASSERT_TRUE(report);
    // The finding carries only the identifier "7". Device name, room and area are looked up in the
    // hub data, and MessageContent stays empty because a finding brings no value text.
    EXPECT_EQ(std::get<StrMap>(report->Value), (StrMap{{"EventName", "smoke_sensor_lost_3h"},
                                                       {"RoomId", "20"},
                                                       {"RoomName", "Stairwell"},
                                                       {"DeviceId", "7"},
                                                       {"DeviceName", "Sensor 7"},
                                                       {"DeviceType", "sensor_smoke"},
                                                       {"AreaId", "10"},
                                                       {"AreaName", "Stairs"},
                                                       {"AreaType", "common"},
                                                       {"MessageContent", ""}}));
  }
  // Other alarms leave their state on the device. Nothing is recorded here, so there is no state
  // for the second finding to be compared with.
  EXPECT_EQ(bench_.hub.Alarms(7), std::vector<std::string>{});

  // Sensor 8 is residential, so the 3 h finding is stopped in analysis and never reaches sending.
  bench_.engine->processInboundMsg(Finding(Report("smoke_sensor_lost_3h", "open", R"("8")")));
  EXPECT_FALSE(queue->try_recv()) << "filtered out";
}

}  // namespace
}  // namespace notification_test::smoke_watchdog_test
