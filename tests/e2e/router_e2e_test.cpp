#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/bus_messages.hpp"
#include "e2e/service_harness.hpp"
#include "e2e/stack.hpp"
#include "support/free_port.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Json;
using e2e::Kora;
using e2e::NextOn;
using e2e::Replace;
using e2e::Smoke;
using e2e::SmokeTopic;

// The "unreachable" cases run the fast-clock build: its start-step waits are 60 times shorter.
constexpr const char* kFastBinary = AK_FAST_BINARY;

TEST(RouterE2E, BrokerUnreachableEndsTheStartAfterTheAttempts) {
  e2e::Stack stack(false);
  e2e::Service svc(kFastBinary);
  std::string nobody = "tcp://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  svc.WriteConfig(Replace(stack.Config(), stack.broker.uri(), nobody));
  svc.Start();
  auto status = svc.WaitExit(60s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0);
  std::string log = e2e::Service::Read(svc.log_path());
  auto failed = log.find("Failed to start message dispatcher: failed to initialize KORA client");
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_LT(failed, log.find("+++ Stop Amber-Kite")) << log;
  EXPECT_EQ(log.find("Amber-Kite started!"), std::string::npos) << log;
}

TEST(RouterE2E, HubCoreUnreachableEndsTheStartAfterTheReadinessWait) {
  e2e::Stack stack(false);
  e2e::Service svc(kFastBinary);
  std::string nobody = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  svc.WriteConfig(Replace(stack.Config(), stack.sim.endpoint(), nobody));
  auto started = std::chrono::steady_clock::now();
  svc.Start();
  auto status = svc.WaitExit(60s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0);
  // 60 s on the real clock, 1 s on the fast one.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  std::string log = e2e::Service::Read(svc.log_path());
  EXPECT_NE(log.find("Failed to start Tessel client: websockets not ready"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("KORA"), std::string::npos) << "the bus was never started:\n" << log;
}

// The road of an alarm through the whole service: one report with the hub's names on the cloud
// bridge topic, none for its repeat, and an app's timeline request answered on the app
// response topic only, listing what was stored.
TEST(RouterE2E, AlarmReportedOnceAndTimelineAnsweredOnTheAppTopic) {
  e2e::Stack stack;
  e2e::Service svc;
  svc.WriteConfig(stack.Config());
  svc.Start();
  ASSERT_TRUE(e2e::Service::WaitForText(svc.log_path(), "Amber-Kite started!", 30s));

  testsupport::PlainClient app(stack.broker.uri(), "e2e-app");
  app.Subscribe(e2e::kCloudBridgeTopic);
  app.Subscribe(e2e::kAppResponseTopic);

  app.Publish(SmokeTopic("12_0"), Smoke());
  Json report = NextOn(app, e2e::kCloudBridgeTopic);
  EXPECT_EQ(report["type"], "evt.notification.report");
  EXPECT_EQ(report["serv"], "amber_kite");
  EXPECT_EQ(report["val"]["EventName"], "smoke_detected") << report;
  EXPECT_EQ(report["val"]["DeviceName"], "Smoke detector kitchen");
  EXPECT_EQ(report["val"]["RoomName"], "Living room");
  EXPECT_EQ(report["val"]["AreaName"], "Apartment 2B");

  // The repeat is suppressed: the next report is the other sensor's.
  app.Publish(SmokeTopic("12_0"), Smoke());
  app.Publish(SmokeTopic("13_0"), Smoke());
  report = NextOn(app, e2e::kCloudBridgeTopic);
  EXPECT_EQ(report["val"]["DeviceName"], "Smoke detector landing") << report;

  // Reports are stored after they are published: ask until both are there (bounded).
  Json answer;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    app.Publish(e2e::kAppCommandTopic,
                Kora("slate_kite", "cmd.timeline.get", "object", {{"start", 0}, {"limit", 10}}));
    answer = NextOn(app, e2e::kAppResponseTopic);
  } while (answer["val"]["total"] != 2 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(answer["type"], "evt.timeline.report");
  ASSERT_EQ(answer["val"]["total"], 2) << answer;
  ASSERT_EQ(answer["val"]["events"].size(), 2u) << answer;
  // Newest first.
  EXPECT_EQ(answer["val"]["events"][0]["data"]["device_name"], "Smoke detector landing");
  EXPECT_EQ(answer["val"]["events"][1]["data"]["device_name"], "Smoke detector kitchen");
  EXPECT_EQ(answer["val"]["events"][1]["data"]["room_name"], "Living room");

  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.WaitExit(15s), 0);
}

// The cloud bridge's "disconnected" is reported only once the configured delay has passed, and
// the following "connected" then is reported too.
TEST(RouterE2E, HubOfflineReportedAfterTheDelay) {
  const std::string clbridge = "pt:j1/mt:evt/rt:app/rn:clbridge/ad:1";
  e2e::Stack stack;
  e2e::Service svc;
  svc.WriteConfig(Replace(stack.Config(R"("OfflineDelay": 2)"), R"("MQTTSub": [)",
                          R"("MQTTSub": [")" + clbridge + R"(", )"));
  svc.Start();
  ASSERT_TRUE(e2e::Service::WaitForText(svc.log_path(), "Amber-Kite started!", 30s));
  testsupport::PlainClient app(stack.broker.uri(), "e2e-app");
  app.Subscribe(e2e::kCloudBridgeTopic);

  auto sent = std::chrono::steady_clock::now();
  app.Publish(clbridge, Kora("clbridge", "evt.status.report", "string", "disconnected"));
  Json report = NextOn(app, e2e::kCloudBridgeTopic);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1900ms) << "reported before the delay";
  EXPECT_EQ(report["val"]["EventName"], "hub_offline") << report;

  app.Publish(clbridge, Kora("clbridge", "evt.status.report", "string", "connected"));
  report = NextOn(app, e2e::kCloudBridgeTopic);
  EXPECT_EQ(report["val"]["EventName"], "hub_online") << report;

  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.WaitExit(15s), 0);
}

}  // namespace
