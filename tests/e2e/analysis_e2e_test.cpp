// Device reports that only make sense with the hub's state behind them: a keypad unlock while
// the house is away, and a device that is not on the bus reporting through the hub core.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "e2e/bus_messages.hpp"
#include "e2e/service_harness.hpp"
#include "e2e/stack.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Json;
using e2e::Kora;
using e2e::NextOn;

struct Running {
  e2e::Stack stack;
  e2e::Service svc;
  testsupport::PlainClient app{stack.broker.uri(), "e2e-app"};
  explicit Running(const std::string& extra_config = "") {
    svc.WriteConfig(stack.Config(extra_config));
    svc.Start();
    EXPECT_TRUE(e2e::Service::WaitForText(svc.log_path(), "Amber-Kite started!", 30s));
    app.Subscribe(e2e::kCloudBridgeTopic);
    app.Subscribe(e2e::kAppResponseTopic);
  }
  ~Running() {
    svc.Signal(SIGTERM);
    EXPECT_EQ(svc.WaitExit(15s), 0);
  }
};

TEST(AnalysisE2E, KeypadUnlockInAwayModeCarriesTheAccessDetails) {
  Running r;
  // The hub core switches the house to away and says so; the service reloads the house.
  ASSERT_TRUE(r.stack.sim.Control(R"(!patch {"house":{"mode":"away"}})"));
  r.stack.sim.Send(
      R"({"ver":"quillMarten","msg":{"type":"notify","src":"tessel","dst":"app",)"
      R"("data":{"cmd":"set","component":"house","param":{"house":{"mode":"away"}}}}})");
  ASSERT_TRUE(e2e::Service::WaitForText(r.svc.log_path(), "updated mode=away", 20s));

  r.app.Publish("pt:j1/mt:evt/rt:dev/rn:zwave/ad:1/sv:alarm_lock/ad:14_0",
                Kora("alarm_lock", "evt.alarm.report", "str_map",
                     {{"event", "keypad_unlock"}, {"user_name", "Anna"}}));
  Json report = NextOn(r.app, e2e::kCloudBridgeTopic);
  EXPECT_EQ(report["val"]["EventName"], "access_granted") << report;
  EXPECT_EQ(report["val"]["DeviceName"], "Front door lock");
  EXPECT_EQ(report["props"], Json::parse(R"({"alias":"Anna","event":"unlocked","id_type":
      "permanent","identification":"pin","permission":"granted"})"));

  // The access details reach the timeline with the event.
  Json page;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    r.app.Publish(e2e::kAppCommandTopic,
                  Kora("slate_kite", "cmd.timeline.get", "object", {{"limit", 10}}));
    page = NextOn(r.app, e2e::kAppResponseTopic)["val"];
  } while (page["total"] != 1 && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(page["events"].size(), 1u) << page;
  EXPECT_EQ(page["events"][0]["data"]["access_control"],
            Json::parse(R"({"Alias":"Anna","Id_type":"permanent","Identification":"pin",
                            "Permission":"granted","Slot":"","User_id":""})"))
      << page;
}

TEST(AnalysisE2E, LegacyDeviceChangeFromTheHubCoreIsReported) {
  Running r(R"("LegacyEvents": [{"Name": "smoke", "Service": "alarm_fire", "Event": "smoke",
                                  "ReportType": "evt.alarm.report"}])");
  // Device 6 of the fixture hub is not on the bus (empty KORA address).
  r.stack.sim.Send(
      R"({"ver":"quillMarten","msg":{"type":"notify","src":"tessel","dst":"app",)"
      R"("data":{"cmd":"set","component":"device","id":6,)"
      R"("param":{"id":6,"client":{"name":"Hallway presence"},"kora":{"adapter":"",)"
      R"("address":"","group":""},"room":2,"type":{"type":"sensor","subtype":"presence"}},)"
      R"("changes":{"smoke":true}}}})");
  Json report = NextOn(r.app, e2e::kCloudBridgeTopic);
  EXPECT_EQ(report["val"]["EventName"], "smoke_detected") << report;
  EXPECT_EQ(report["val"]["DeviceName"], "Hallway presence") << report;
  EXPECT_EQ(report["val"]["DeviceId"], "6") << report;
}

}  // namespace
