// The engine's road from a bus or hub core message to the report, through its real analysis.

#include "notification/notification.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "unit/notification/analysis_support.hpp"

namespace notification_test {
namespace {

using logging::Level;
using tesselkit::model::TesselMsg;

// Gives a marker text when the report's value holds no string map, so a wrong value type shows up
// as a readable mismatch. A key missing from the map is different: at() throws.
std::string Field(const korakit::KoraMessage& report, const char* key) {
  const auto* value = std::get_if<StrMap>(&report.Value);
  return value ? value->at(key) : "<not a str_map>";
}

class NotificationTest : public testing::Test {
 protected:
  // The members, engine included, are built before this body runs, so the engine meets an empty
  // hub that is filled afterwards. Clearing comes last so that lines from building and loading
  // don't count in a test.
  NotificationTest() {
    LoadSampleHouse(hub_);
    log_.Clear();
  }

  // Compares whole message texts and ignores the level.
  std::size_t Count(const std::string& line) const {
    const auto all = log_.All();
    return std::count_if(all.begin(), all.end(),
                         [&](const LogLine& l) { return l.message == line; });
  }

  // Declaration order matters: the log is captured before the engine is built and until after it
  // is destroyed, and the hub and clock the engine is built from outlive it.
  LogCapture log_;
  HubCache hub_;
  testsupport::ManualClock clock_;
  // The single entry names service alarm_fire and evt.alarm.report, the same pair that Convert()
  // gives for a smoke change of a hub core device. The 60 is the offline delay in seconds.
  std::unique_ptr<TestEngine> engine_ = NewEngine(hub_, clock_, 60,
                                                  {{.Name = "smoke",
                                                    .Service = "alarm_fire",
                                                    .Event = "smoke",
                                                    .ReportType = "evt.alarm.report"}});
  TestEngine::Reports queue_ = engine_->CollectReports();
};

// The cases share one engine and hub, so their order counts: the online case expects timer=true
// only because the offline case just before it started the delay.
TEST_F(NotificationTest, ProcessInboundMsgSendsWhatTheAnalysisAccepts) {
  struct Case {
    const char* name;
    kora::ExtendedKoraMsg msg;
    std::vector<LogLine> lines;
    const char* reported;  // the report's event, or nullptr
  };
  // The address 21_0 belongs to device 21 of the sample house. Properties are optional because
  // only the silenced case needs one, to say what silenced the alarm.
  auto fire = [](StrMap value, korakit::Props props = {}) {
    auto m = BusMsg("alarm_fire", "evt.alarm.report", std::move(value), kSmokeTopic, "21_0");
    m.Message.Properties = std::move(props);
    return m;
  };
  const Case cases[] = {
      {"accepted and reported",
       fire({{"event", "smoke"}, {"status", "activ"}}),
       {{Level::kInfo, "[not] Initial='smoke_detected' is allowed sending alarm='smoke'"}},
       "smoke_detected"},
      {"refused by the analysis",
       fire({{"event", "silenced"}}, korakit::Props{{"silenced_by", "command"}}),
       {{Level::kInfo, "[not] Fire suppressed by commandCmd"}},
       nullptr},
      {"accepted without an event name",
       BusMsg("user_code", "evt.code.report", StrMap{{"event", "code_changed"}}),
       {{Level::kError,
         "sendNotification err: DISCARDING the message, no event name, unsupported alarm"}},
       nullptr},
      {"accepted without a device",
       BusMsg("alarm_service", "evt.alarm.report",
              StrMap{{"event", "fire"}, {"status", "canceled_by_user"}, {"device_id", "99"}}),
       {{Level::kWarning, "[not] No sent devID=0 srv=alarm_service alarm=fire_suppressed_app"},
        {Level::kError, "sendNotification err: device was not found"}},
       nullptr},
      // Both would be sendable (the cloud bridge needs no device), yet neither goes out here:
      // the offline one starts the delay, the online one cancels it.
      {"hub offline goes to the offline delay",
       BusMsg("clbridge", "evt.cloud.report", "disconnected"),
       {{Level::kInfo, "HubOffline evt timer=false online=true"}},
       nullptr},
      {"hub online goes to the offline delay",
       BusMsg("clbridge", "evt.cloud.report", "connected"),
       {{Level::kInfo, "HubOnline evt timer=true online=true"},
        {Level::kInfo, "<HubOfflineTimer> Offline timer stopped"}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, lines of earlier cases would be compared with this case's expectation.
    log_.Clear();
    engine_->processInboundMsg(c.msg);
    ExpectLines(log_, c.lines);
    // try_recv() does not wait, so the report has to be in the queue by the time
    // processInboundMsg() returns. It also empties the queue for the next case.
    auto report = queue_->try_recv();
    EXPECT_EQ(report.has_value(), c.reported != nullptr);
    // The check above does not stop the test on a mismatch, so both sides are tested before the
    // report is dereferenced or a null name compared.
    if (report && c.reported) {
      EXPECT_EQ(Field(*report, "EventName"), c.reported);
    }
  }
}

TEST_F(NotificationTest, BusMessageIsAnalysedOnceAsItCameAndReported) {
  // A value the door's secure mode handler cannot read: its line shows the message the analysis
  // was handed.
  kora::ExtendedKoraMsg in = BusMsg("doorman", "evt.mode.report", true, kSmokeAlarmTopic, "21_0");
  // A recognisable UID serves twice: it is looked for in the logged message here, and must not
  // turn up in the report further down.
  in.Message.UID = "bus-uid";
  engine_->processInboundMsg(in);
  // The handler's two lines; the decision's trace line comes after them.
  const std::vector<LogLine> lines = log_.AtLeast(logging::Level::kDebug);
  // Stops the test on a wrong count, since lines[1] is read next.
  ASSERT_EQ(lines.size(), 2u);
  // The spaces on both sides make the whole UID match, not just the start of a longer one.
  EXPECT_NE(lines[1].message.find(" UID:bus-uid "), std::string::npos) << lines[1].message;
  EXPECT_NE(lines[1].message.find(" ResourceAddress:21_0 "), std::string::npos);
  // The leading space keeps this from matching inside "ResourceAddress:", and the closing brace
  // requires the topic to be the last thing printed.
  EXPECT_NE(lines[1].message.find(std::string(" Address:") + kSmokeAlarmTopic + "}"),
            std::string::npos);
  EXPECT_FALSE(queue_->try_recv());

  kora::ExtendedKoraMsg smoke =
      BusMsg("alarm_smoke", "evt.alarm.report", StrMap{{"event", "smoke"}, {"status", "activ"}},
             kSmokeAlarmTopic, "21_0");
  smoke.Message.UID = "bus-uid";
  log_.Clear();
  engine_->processInboundMsg(smoke);
  // A second analysis of the same message would write this line again and make the count 2.
  EXPECT_EQ(Count("[not] Initial='smoke_detected' is allowed sending alarm='smoke'"), 1u);
  auto report = queue_->try_recv();
  ASSERT_TRUE(report);
  EXPECT_EQ(Field(*report, "EventName"), "smoke_detected");
  EXPECT_EQ(Field(*report, "DeviceId"), "21");
  // The report is a message of its own and does not take over the UID of the message that caused
  // it.
  EXPECT_NE(report->UID, "bus-uid");
  // The hub's alarm list for the device holds the analysed name smoke_detected, not the raw event
  // smoke.
  EXPECT_EQ(hub_.Alarms(21), std::vector<std::string>{"smoke_detected"});
}

// Builds an edit notification with one entry per pair of device id and bus address. An empty
// address stands for a device that is not on the bus. Without with_smoke the entries carry no
// changes at all.
TesselMsg DeviceChange(std::string component, std::vector<std::pair<int, std::string>> devices,
                       bool with_smoke = true) {
  TesselMsg t;
  t.Msg.Type = "notify";
  t.Msg.Data.Cmd = "edit";
  t.Msg.Data.Component = std::move(component);
  for (auto& [id, kora_address] : devices) {
    tesselkit::model::Device d;
    d.ID = id;
    d.Kora.Address = kora_address;
    if (with_smoke) d.Changes["smoke"] = tesselkit::model::Json(true);
    t.Msg.Data.Param.Device.push_back(d);
  }
  return t;
}

// Only the first device decides: with 46 (no address) before 21 the report is for 46, while with
// 21 first nothing is reported, although 46 follows and could be converted.
TEST_F(NotificationTest, OnlyDevicesOffTheBusAreConvertedFromHubCoreMessages) {
  struct Case {
    const char* name;
    TesselMsg msg;
    const char* reported_device;  // nullptr: nothing reported
  };
  // Device 46 is convertible by its address, but its only change is a colour, which no configured
  // entry covers.
  auto other_change = DeviceChange("device", {{46, ""}}, false);
  other_change.Msg.Data.Param.Device.front().Changes["color"] = tesselkit::model::Json("red");
  const Case cases[] = {
      {"only the first device counts", DeviceChange("device", {{46, ""}, {21, "21"}}), "46"},
      {"a bus device speaks for itself", DeviceChange("device", {{21, "21"}, {46, ""}}), nullptr},
      {"not a device", DeviceChange("room", {{46, ""}}), nullptr},
      {"no device", DeviceChange("device", {}), nullptr},
      {"nothing converts", other_change, nullptr},
      {"conversion failed", DeviceChange("device", {{46, ""}}, false), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hub and engine for each case keep an alarm recorded for device 46 from influencing a
    // later case.
    HubCache hub;
    LoadSampleHouse(hub);
    log_.Clear();
    auto engine = NewEngine(hub, clock_, 60,
                            {{.Name = "smoke",
                              .Service = "alarm_fire",
                              .Event = "smoke",
                              .ReportType = "evt.alarm.report"}});
    auto queue = engine->CollectReports();
    engine->processTessMsg(c.msg);
    auto report = queue->try_recv();
    ASSERT_EQ(report.has_value(), c.reported_device != nullptr);
    if (!report) {
      // All() includes trace lines, so an ignored notification must leave no line at any level.
      EXPECT_EQ(log_.All(), std::vector<LogLine>{});
      continue;
    }
    // A fresh message around the converted one: nothing of the hub core message but the device.
    EXPECT_EQ(Field(*report, "DeviceId"), c.reported_device);
    EXPECT_EQ(Field(*report, "EventName"), "smoke_detected");
    EXPECT_EQ(Field(*report, "MessageContent"), "");
  }

  // What the engine analyses: the converted message and the device, nothing else.
  notification::LegacyConversion out = engine_->Convert(DeviceChange("device", {{46, ""}}));
  // The fields below mean something only when a conversion was found, so the test stops here
  // otherwise.
  ASSERT_TRUE(out.Found);
  EXPECT_EQ(out.DeviceID, 46);
  EXPECT_EQ(out.Message.Service, "alarm_fire");
  EXPECT_EQ(out.Message.Interface, "evt.alarm.report");
}

}  // namespace
}  // namespace notification_test
