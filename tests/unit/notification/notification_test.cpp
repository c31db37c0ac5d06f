// The engine's receive loop and the road from analysis to report.

#include "notification/notification.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/chan.hpp"
#include "base/event.hpp"
#include "support/log_capture.hpp"
#include "unit/notification/engine_fixture.hpp"

namespace notification_test {
namespace {

using logging::Level;
using tesselkit::model::TesselMsg;
using testsupport::LogCapture;
using testsupport::LogLine;
std::string EventName(const korakit::KoraMessage& report) {
  const auto* value = std::get_if<std::map<std::string, std::string>>(&report.Value);
  return value ? value->at("EventName") : "<not a str_map>";
}

class NotificationTest : public testing::Test {
 protected:
  FakeClient hub_ = SampleHub();
  std::unique_ptr<ScriptedNotification> engine_ = NewEngine(hub_);
  LogCapture log_;
};

TEST_F(NotificationTest, ProcessInboundMsgSendsWhatTheAnalysisAccepts) {
  struct Case {
    const char* name;
    kora::ExtendedKoraMsg msg;  // as the analysis leaves it
    bool accepted;
    std::vector<LogLine> lines;
    bool reported;
  };
  const Case cases[] = {
      {"accepted and reported",
       Analysed("alarm_fire", "smoke_detected", 0, kSmokeTopic),
       true,
       {},
       true},
      {"refused by the analysis",
       Analysed("alarm_fire", "smoke_detected", 0, kSmokeTopic),
       false,
       {},
       false},
      {"accepted without an event name",
       Analysed("alarm_fire", "", 0, kSmokeTopic),
       true,
       {{Level::kError,
         "sendNotification err: DISCARDING the message, no event name, unsupported alarm"}},
       false},
      {"accepted without a device",
       Analysed("alarm_service", "fire_suppressed_app"),
       true,
       {{Level::kWarning, "[not] No sent devID=0 srv=alarm_service alarm=fire_suppressed_app"},
        {Level::kError, "sendNotification err: device was not found"}},
       false},
      // Both would be sendable (the cloud bridge needs no device), yet neither goes out here:
      // the offline one starts the delay, the online one cancels it.
      {"hub offline goes to the offline delay",
       Analysed("clbridge", "hub_offline"),
       true,
       {{Level::kInfo, "HubOffline evt timer=false online=true"}},
       false},
      {"hub online goes to the offline delay",
       Analysed("clbridge", "hub_online"),
       true,
       {{Level::kInfo, "HubOnline evt timer=true online=true"},
        {Level::kInfo, "<HubOfflineTimer> Offline timer stopped"}},
       false},
  };
  auto queue = engine_->CollectReports();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    int analysed = 0;
    engine_->analyze = [&](kora::ExtendedKoraMsg& m) {
      ++analysed;
      m = c.msg;
      return c.accepted;
    };
    engine_->processInboundMsg(Analysed(c.msg.Message.Service, "", 0, c.msg.Address));
    EXPECT_EQ(analysed, 1);
    EXPECT_EQ(log_.All(), c.lines);
    auto report = queue->try_recv();
    EXPECT_EQ(report.has_value(), c.reported);
    if (report) {
      EXPECT_EQ(EventName(*report), c.msg.AlarmName);
    }
  }
}

TEST_F(NotificationTest, BusMessageIsAnalysedAndReported) {
  base::Chan<kora::ExtendedKoraMsg> seen(4);
  engine_->analyze = [&](kora::ExtendedKoraMsg& m) {
    seen.try_send(m);
    m.AlarmName = "smoke_detected";
    return true;
  };
  auto queue = engine_->CollectReports();

  kora::ExtendedKoraMsg in = Analysed("alarm_fire", "", 0, kSmokeTopic);
  in.ResourceAddress = "21_0";
  in.Message.UID = "bus-uid";
  engine_->processInboundMsg(in);

  auto analysed = seen.try_recv();
  ASSERT_TRUE(analysed);
  EXPECT_EQ(analysed->Message.UID, "bus-uid");
  EXPECT_EQ(analysed->Address, kSmokeTopic);
  EXPECT_EQ(analysed->ResourceAddress, "21_0");
  auto report = queue->try_recv();
  ASSERT_TRUE(report);
  EXPECT_EQ(EventName(*report), "smoke_detected");
  using StrMap = std::map<std::string, std::string>;
  EXPECT_EQ(std::get<StrMap>(report->Value).at("DeviceId"), "21");
}

TesselMsg DeviceChange(std::string component, std::vector<std::pair<int, std::string>> devices) {
  TesselMsg t;
  t.Msg.Type = "notify";
  t.Msg.Data.Cmd = "edit";
  t.Msg.Data.Component = std::move(component);
  for (auto& [id, kora_address] : devices) {
    tesselkit::model::Device d;
    d.ID = id;
    d.Kora.Address = kora_address;
    t.Msg.Data.Param.Device.push_back(d);
  }
  return t;
}

TEST_F(NotificationTest, OnlyDevicesOffTheBusAreConvertedFromHubCoreMessages) {
  base::Chan<int> converted(16);
  engine_->convert = [&](const TesselMsg& t) {
    const int id = t.Msg.Data.Param.Device.front().ID;
    converted.try_send(id);
    notification::LegacyConversion out;
    out.Message.Service = "alarm_fire";
    out.Message.Interface = "evt.alarm.report";
    out.DeviceID = id;
    out.Found = id != 45;
    if (id == 46) out.Err = base::Error::New("no changes");
    return out;
  };
  base::Chan<kora::ExtendedKoraMsg> analysed(16);
  engine_->analyze = [&](kora::ExtendedKoraMsg& m) {
    analysed.try_send(m);
    return false;
  };
  const TesselMsg in[] = {
      DeviceChange("device", {{42, ""}, {50, "7"}}),  // only the first device counts
      DeviceChange("device", {{43, "5"}, {51, ""}}),  // a bus device speaks for itself
      DeviceChange("room", {{44, ""}}),
      DeviceChange("device", {}),
      DeviceChange("device", {{45, ""}}),  // nothing converts
      DeviceChange("device", {{46, ""}}),  // conversion failed
      DeviceChange("device", {{47, ""}}),
  };
  for (const auto& t : in) engine_->processTessMsg(t);

  auto first = analysed.try_recv();
  auto last = analysed.try_recv();
  ASSERT_TRUE(first && last);
  EXPECT_EQ(first->LegacyDeviceID, 42);
  EXPECT_EQ(last->LegacyDeviceID, 47);
  EXPECT_FALSE(analysed.try_recv());

  std::vector<int> calls;
  while (auto id = converted.try_recv()) calls.push_back(*id);
  EXPECT_EQ(calls, (std::vector<int>{42, 45, 46, 47}));

  // A fresh message around the converted one: nothing of the hub core message but the device.
  EXPECT_EQ(first->Message.Service, "alarm_fire");
  EXPECT_EQ(first->Message.Interface, "evt.alarm.report");
  EXPECT_EQ(first->DeviceID, 0);
  EXPECT_EQ(first->AlarmName, "");
  EXPECT_EQ(first->Value, "");
  EXPECT_EQ(first->Address, "");
  EXPECT_EQ(first->ResourceAddress, "");
  EXPECT_EQ(first->ResourceName, "");
  EXPECT_EQ(log_.All(), std::vector<LogLine>{});
}

}  // namespace
}  // namespace notification_test
