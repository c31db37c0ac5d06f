// The engine's decision on each message: every reason of the vocabulary, each with a message
// that ends in it, and the trace line that tells it.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "unit/notification/analysis_support.hpp"

namespace notification_test::decision_test {
namespace {

using logging::Level;
using notification::Reason;

// Feeds messages through processInboundMsg and checks why the engine reported, delayed or dropped
// each one. The small builders make messages for known devices of the sample house. One test runs
// a table in which earlier messages prepare the engine's state, then compares the last entry of
// Decisions with the expected reason and text. It also gathers the reasons shown, so that a reason
// without a row fails. The other test sends one alarm twice and reads the decisions back from the
// trace log.
kora::ExtendedKoraMsg Smoke(const char* status, const char* topic = kSmokeAlarmTopic,
                            const char* addr = "21_0") {
  return BusMsg("alarm_smoke", "evt.alarm.report", StrMap{{"event", "smoke"}, {"status", status}},
                topic, addr);
}
// The address goes into the topic and the resource address alike, so both point to the same
// device. The table picks its situation through it: 43_0 is outdoors and 44_0 has no room.
kora::ExtendedKoraMsg Temperature(double celsius, const char* addr = "41_0") {
  return BusMsg("sensor_temp", "evt.sensor.report", celsius,
                std::string("pt:j1/mt:evt/rt:dev/rn:zb/ad:1/sv:sensor_temp/ad:") + addr, addr);
}
// The outcome depends on what came before: "connected" alone is a repeat of hub_online, but after
// "disconnected" it cancels the pending delay.
kora::ExtendedKoraMsg Cloud(const char* state) {
  return BusMsg("clbridge", "evt.state.report", state);
}
// Both arguments are pasted into the JSON without escaping, so they must not contain quotes or
// backslashes.
kora::ExtendedKoraMsg Finding(const std::string& name, const std::string& state) {
  return ObjectMsg("grimhound", "evt.alert.sys_report",
                   R"({"name":")" + name + R"(","state":")" + state +
                       R"(","payload":{"device_addr":"zw:21","device_id":"21"}})");
}

// The messages in before go through the same engine as msg and only set up its state. Their
// decisions are counted but not compared.
struct Case {
  Reason reason;
  const char* mode;
  std::vector<kora::ExtendedKoraMsg> before;  // handled first, in order
  kora::ExtendedKoraMsg msg;
  const char* text;  // the decision on `msg`
};

TEST(DecisionTest, EveryReasonWithAMessageThatEndsInIt) {
  const char* const away = "away";
  const char* const home = "home";
  // The temperature rows show how history matters: 21.0 as the first reading is dropped as such,
  // while 36.5 after 35.0 is dropped because both lie in the high_temperature band. Repeat and
  // unsupported event have two rows each, since different messages reach them.
  const Case cases[] = {
      {Reason::kReported, home, {}, Smoke("activ"), "reported smoke_detected"},
      {Reason::kDelayed, home, {}, Cloud("disconnected"), "delayed: offline delay"},
      {Reason::kDelayCancelled,
       home,
       {Cloud("disconnected")},
       Cloud("connected"),
       "dropped: offline delay cancelled"},
      {Reason::kHouseMode,
       home,
       {},
       BusMsg("sensor_presence", "evt.presence.report", true, kMotionTopic, "25_0"),
       "dropped: house mode home"},
      {Reason::kRepeat,
       home,
       {Smoke("activ")},
       Smoke("activ"),
       "dropped: repeat of smoke_detected"},
      {Reason::kRepeat, home, {}, Cloud("connected"), "dropped: repeat of hub_online"},
      {Reason::kInitialCleared,
       home,
       {},
       BusMsg("alarm_water", "evt.alarm.report", StrMap{{"event", "leak"}, {"status", "inactiv"}},
              kWaterTopic, "33_0"),
       "dropped: initial cleared flood_cleared"},
      {Reason::kFirstReading,
       home,
       {},
       Temperature(21.0),
       "dropped: first reading normal_temperature"},
      {Reason::kSameBand,
       home,
       {Temperature(35.0)},
       Temperature(36.5),
       "dropped: same temperature band high_temperature"},
      {Reason::kOutOfRange, home, {}, Temperature(130.0), "dropped: out of range 130.0"},
      {Reason::kOutdoor, home, {}, Temperature(-5.0, "43_0"), "dropped: outdoor"},
      {Reason::kNoRoom, home, {}, Temperature(35.0, "44_0"), "dropped: no room"},
      {Reason::kAreaFilter,
       home,
       {},
       Finding("smoke_sensor_lost_3h", "open"),
       "dropped: area filter floor"},
      {Reason::kDeviceNotFound,
       home,
       {},
       Smoke("activ", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_smoke/ad:99_0", "99_0"),
       "dropped: device not found smoke_detected"},
      {Reason::kUnsupportedEvent,
       home,
       {},
       BusMsg("alarm_smoke", "evt.alarm.report", StrMap{{"event", "haze"}, {"status", "activ"}},
              kSmokeAlarmTopic, "21_0"),
       "dropped: unsupported event haze activ"},
      {Reason::kUnsupportedEvent,
       home,
       {},
       BusMsg("user_code", "evt.usercode.report",
              StrMap{{"event", "unlocked"}, {"permission", "denied"}},
              "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:user_code/ad:31_0", "31_0"),
       "dropped: unsupported event unlocked denied"},
      {Reason::kIgnored,
       home,
       {},
       BusMsg("battery", "evt.lvl.report", std::int64_t{80}),
       "dropped: ignored (battery level 80)"},
      {Reason::kParseError,
       away,
       {},
       BusMsg("sensor_presence", "evt.presence.report", "yes", kMotionTopic, "25_0"),
       "dropped: parse error (expected bool)"},
      {Reason::kNotHandled,
       home,
       {},
       BusMsg("sensor_lumin", "evt.sensor.report", 300.0),
       "dropped: not handled (sensor_lumin evt.sensor.report)"},
  };
  // A set counts a reason once however many rows show it, so the 19 rows give 17 entries.
  std::set<Reason> shown;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AnalysisBench bench(c.mode);
    for (const auto& m : c.before) bench.engine->processInboundMsg(m);
    bench.engine->processInboundMsg(c.msg);
    const auto decisions = bench.engine->Decisions();
    // Every message, including those in before, must add exactly one decision. Stopping here also
    // keeps back() from being called on an empty list.
    ASSERT_EQ(decisions.size(), c.before.size() + 1);
    EXPECT_EQ(decisions.back().second.reason, c.reason);
    EXPECT_EQ(decisions.back().second.Text(), c.text);
    shown.insert(c.reason);
  }
  // When a reason is added and kReasonCount grows with it, this fails until the table has a row
  // that ends in it.
  EXPECT_EQ(shown.size(), notification::kReasonCount) << "a reason without its message";
}

// The decision reaches the log at trace level, one line per message, with the topic.
TEST(DecisionTest, EachMessageHasOneTraceLine) {
  AnalysisBench bench;
  bench.engine->processInboundMsg(Smoke("activ"));
  bench.engine->processInboundMsg(Smoke("activ"));
  std::vector<std::string> traced;
  for (const LogLine& l : bench.log.All()) {
    // Both conditions are needed: the warning about an empty alarm name also contains the arrow,
    // and a trace line without an arrow is no decision.
    if (l.level == Level::kTrace && l.message.find(" -> ") != std::string::npos) {
      traced.push_back(l.message);
    }
  }
  // Comparing the whole list fixes the number and the order of the lines as well as their text.
  EXPECT_EQ(traced, (std::vector<std::string>{
                        std::string("[not] ") + kSmokeAlarmTopic + " -> reported smoke_detected",
                        std::string("[not] ") + kSmokeAlarmTopic +
                            " -> dropped: repeat of smoke_detected"}));
}

}  // namespace
}  // namespace notification_test::decision_test
