// Building and delivering notification reports.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "notification/notification.hpp"
#include "support/log_capture.hpp"
#include "support/notification_engine.hpp"

namespace notification_test::report_builder_test {
namespace {

using logging::Level;
using testsupport::LogCapture;
using testsupport::LogLine;
using StrMap = std::map<std::string, std::string>;

// The ten keys of a report, all empty but the event name.
StrMap Report(std::string event, StrMap set = {}) {
  // Starts from the full set of keys because the tests compare whole maps: a field the engine
  // leaves blank must be present and empty, not absent.
  StrMap m{{"EventName", std::move(event)},
           {"RoomId", ""},
           {"RoomName", ""},
           {"DeviceId", ""},
           {"DeviceName", ""},
           {"DeviceType", ""},
           {"AreaId", ""},
           {"AreaName", ""},
           {"AreaType", ""},
           {"MessageContent", ""}};
  for (auto& [k, v] : set) {
    // Catches a mistyped key in the expectation itself. The assignment below would otherwise add
    // it as an eleventh key, and the mismatch would look like an engine error.
    EXPECT_EQ(m.count(k), 1u) << "not a report key: " << k;
    m[k] = v;
  }
  return m;
}

// What the sample hub yields for device 21, with its room and area. EventName is left out, since
// Report supplies it for each case.
const StrMap kSmokeSensor{{"DeviceId", "21"},
                          {"DeviceName", "Smoke sensor"},
                          {"DeviceType", "sensor_smoke"},
                          {"RoomId", "3"},
                          {"RoomName", "Kitchen"},
                          {"AreaId", "7"},
                          {"AreaName", "Ground floor"},
                          {"AreaType", "floor"}};

// Entries of more win over those of base. The base is taken by value, so shared constants such as
// kSmokeSensor stay unchanged.
StrMap With(StrMap base, const StrMap& more) {
  for (auto& [k, v] : more) base[k] = v;
  return base;
}

// Each test gets its own hub, engine and log. Members are initialised in declaration order, so
// hub_ must stay above engine_, whose initialiser uses it.
class SendNotificationTest : public testing::Test {
 protected:
  FakeClient hub_ = SampleHub();
  std::unique_ptr<TestEngine> engine_ = NewEngine(hub_);
  LogCapture log_;
};

TEST_F(SendNotificationTest, ResolvesDeviceRoomAndArea) {
  // Fills the message's Value, the text that the report carries as MessageContent. Temperature
  // analysis sets it in real use.
  auto withValue = [](kora::ExtendedKoraMsg m, std::string v) {
    m.Value = std::move(v);
    return m;
  };
  struct Case {
    const char* name;
    kora::ExtendedKoraMsg msg;
    StrMap want;
  };
  // The device comes from the legacy identifier when one is given and from the topic when it is 0.
  // Room and area are then looked up step by step, and a missing link leaves the fields after it
  // empty: device 25 keeps its room but has no area.
  const Case cases[] = {
      {"device by topic, in a named room of an area",
       Analysed("alarm_fire", "smoke_detected", 0, kSmokeTopic),
       Report("smoke_detected", kSmokeSensor)},
      {"legacy device identifier wins over the service's own rule",
       Analysed("alarm_service", "fire_suppressed_app", 21),
       Report("fire_suppressed_app", kSmokeSensor)},
      {"content set by the analysis",
       withValue(Analysed("sensor_temp", "temperature_high", 21), "31.5"),
       Report("temperature_high", With(kSmokeSensor, {{"MessageContent", "31.5"}}))},
      {"room without a name is named by its type", Analysed("out_lvl_switch", "lamp_on", 22),
       Report("lamp_on", {{"DeviceId", "22"},
                          {"DeviceName", "Bed lamp"},
                          {"DeviceType", "light"},
                          {"RoomId", "4"},
                          {"RoomName", "bedroom"}})},
      {"room 0 leaves room and area empty although areas exist",
       Analysed("siren_ctrl", "siren_on", 23),
       Report("siren_on",
              {{"DeviceId", "23"}, {"DeviceName", "Outdoor siren"}, {"DeviceType", "siren"}})},
      {"a room that is gone leaves room and area empty", Analysed("door_lock", "lock_jammed", 24),
       Report("lock_jammed",
              {{"DeviceId", "24"}, {"DeviceName", "Old lock"}, {"DeviceType", "door_lock"}})},
      {"an area that is gone leaves the area empty",
       Analysed("sensor_presence", "motion_detected", 25),
       Report("motion_detected", {{"DeviceId", "25"},
                                  {"DeviceName", "Hall motion"},
                                  {"DeviceType", "sensor_presence"},
                                  {"RoomId", "5"},
                                  {"RoomName", "Hall"}})},
      {"fire escalation from the alarm service needs no device",
       Analysed("alarm_service", "fire_escalated"), Report("fire_escalated")},
      {"fire de-escalation from the alarm service needs no device",
       Analysed("alarm_service", "fire_deescalated"), Report("fire_deescalated")},
      {"cloud bridge events need no device", Analysed("clbridge", "hub_offline"),
       Report("hub_offline")},
  };
  // Must come before the first send, because a report without a receiver is dropped.
  auto queue = engine_->CollectReports();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The returned error converts to true when there is one, so EXPECT_FALSE means the send
    // succeeded.
    EXPECT_FALSE(engine_->sendNotification(c.msg));
    auto report = queue->try_recv();
    ASSERT_TRUE(report.has_value());
    auto* value = std::get_if<StrMap>(&report->Value);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, c.want);
    // One call gives exactly one report. This also leaves the queue empty, so the next case cannot
    // read a leftover.
    EXPECT_FALSE(queue->try_recv().has_value());
  }
  // Checked once after the loop: none of the successful sends, even those with a missing room or
  // area, may log anything.
  EXPECT_EQ(log_.All(), std::vector<LogLine>{});
}

TEST_F(SendNotificationTest, RefusesWhatCannotBeReported) {
  struct Case {
    const char* name;
    kora::ExtendedKoraMsg msg;
    // Held by reference, so it must name an error object that outlives the table, as those in the
    // notification namespace do.
    const base::Error& want;
    std::vector<LogLine> lines;
  };
  // The event name is checked first, so a nameless message gives errUnsupportedAlarm with no
  // warning even when its device is missing too. The exemption from needing a device goes by event
  // and not by service alone: fire_suppressed_app fails here, while fire_escalated from the same
  // service passes. The warning shows devID=0 even for the identifier 77, because no device was
  // resolved.
  const Case cases[] = {
      {"no event name, device known",
       Analysed("alarm_fire", "", 0, kSmokeTopic),
       notification::errUnsupportedAlarm,
       {}},
      {"no event name is reported before a missing device",
       Analysed("alarm_fire", ""),
       notification::errUnsupportedAlarm,
       {}},
      {"fire cancelled from the app without a device",
       Analysed("alarm_service", "fire_suppressed_app"),
       notification::errDeviceNotFound,
       {{Level::kWarning, "[not] No sent devID=0 srv=alarm_service alarm=fire_suppressed_app"}}},
      {"device service topic nobody has",
       Analysed("alarm_fire", "smoke_detected", 0, "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:x/ad:9_0"),
       notification::errDeviceNotFound,
       {{Level::kWarning, "[not] No sent devID=0 srv=alarm_fire alarm=smoke_detected"}}},
      {"legacy identifier of a device that is gone",
       Analysed("battery", "low_battery", 77),
       notification::errDeviceNotFound,
       {{Level::kWarning, "[not] No sent devID=0 srv=battery alarm=low_battery"}}},
  };
  auto queue = engine_->CollectReports();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    base::Error err = engine_->sendNotification(c.msg);
    EXPECT_TRUE(err.Is(c.want)) << err.text();
    EXPECT_EQ(log_.All(), c.lines);
    // A refusal must leave no half-built report behind.
    EXPECT_FALSE(queue->try_recv().has_value());
  }
}

TEST_F(SendNotificationTest, ReportEnvelopeCarriesTheAnalysedProperties) {
  auto first = engine_->CollectReports();

  // Each envelope field gets a recognisable value, so the checks below can tell what is passed on
  // from what is made new. Only the properties may reach the report.
  auto msg = Analysed("door_lock", "lock_unlocked_by_code", 21);
  msg.Message.Properties = korakit::Props{{"user", "Anna"}, {"slot", "3"}};
  msg.Message.Tags = korakit::Tags{"from", "device"};
  msg.Message.CorrelationID = "req-1";
  msg.Message.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:x/ad:1";
  msg.Message.UID = "incoming-uid";
  ASSERT_FALSE(engine_->sendNotification(msg));
  // A message with no properties, sent second, shows the other case and gives a second UID to
  // compare with.
  auto bare = Analysed("alarm_service", "fire_escalated");
  ASSERT_FALSE(engine_->sendNotification(bare));

  // Reports come out in the order they were sent: a belongs to the door lock and b to the fire
  // escalation.
  auto a = first->try_recv();
  auto b = first->try_recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Interface, "evt.notification.report");
  EXPECT_EQ(a->Service, "amber_kite");
  EXPECT_EQ(a->ValueType, "str_map");
  EXPECT_EQ(a->Properties, (korakit::Props{{"user", "Anna"}, {"slot", "3"}}));
  // Tags, correlation and response topic belong to the incoming message. A report that kept them
  // would look like part of that exchange.
  EXPECT_EQ(a->Tags, std::nullopt);
  EXPECT_EQ(a->CorrelationID, "");
  EXPECT_EQ(a->ResponseToTopic, "");
  EXPECT_EQ(a->Version, "1");
  EXPECT_FALSE(a->CreationTime.empty());
  // The report gets an identifier of its own. It must differ from the incoming one and also
  // between two reports.
  EXPECT_NE(a->UID, "incoming-uid");
  EXPECT_FALSE(a->UID.empty());
  EXPECT_NE(a->UID, b->UID);
  // A message that came without properties sends none either.
  EXPECT_EQ(b->Properties, std::nullopt);
}

TEST_F(SendNotificationTest, WithoutAReceiverTheReportIsDroppedQuietly) {
  // CollectReports is not called here, so nobody takes the report. The call still returns no
  // error, and callers cannot learn from it that delivery took place.
  EXPECT_FALSE(engine_->sendNotification(Analysed("alarm_fire", "smoke_detected", 21)));
  EXPECT_EQ(log_.All(), std::vector<LogLine>{});
}

}  // namespace
}  // namespace notification_test::report_builder_test
