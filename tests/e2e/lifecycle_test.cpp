#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>

#include "e2e/bus_messages.hpp"
#include "e2e/service_harness.hpp"
#include "e2e/stack.hpp"
#include "support/child_process.hpp"

namespace {

using namespace std::chrono_literals;

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(LifecycleE2E, SignalStopsWithBannersAndPause) {
  struct Case {
    int sig;
    const char* name;
    int repeats;
  };
  for (const Case c : {Case{SIGTERM, "terminated", 1}, Case{SIGINT, "interrupt", 1},
                       Case{SIGTERM, "terminated", 2}}) {
    SCOPED_TRACE(c.name + std::string(" x") + std::to_string(c.repeats));
    e2e::Stack stack;
    e2e::Service svc;
    svc.WriteConfig(stack.Config());
    svc.Start();
    ASSERT_TRUE(e2e::Service::WaitForText(svc.log_path(), "Amber-Kite started!", 30s));

    auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < c.repeats; ++i) svc.Signal(c.sig);
    auto status = svc.WaitExit(15s);
    auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 0);
    EXPECT_GE(took, 1900ms) << "the stop banner is followed by a 2 s pause";

    std::string log = e2e::Service::Read(svc.log_path());
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex(R"((^|\n)\d\d-\d\d \d\d:\d\d:\d\d I \t--- Start Amber-Kite v1\.8\.3 --\n)")))
        << log;
    EXPECT_NE(log.find(" I Temp High: 21.5\n"), std::string::npos);
    EXPECT_NE(log.find(" I Temp CriticalHigh: 30.0\n"), std::string::npos);
    EXPECT_NE(log.find(std::string(" I Received signal ") + c.name + "\n"), std::string::npos);
    EXPECT_EQ(CountOf(log, "\t+++ Stop Amber-Kite v1.8.3 +++\n"), 1) << log;
    EXPECT_LT(log.find("Received signal"), log.find("+++ Stop"));
    // The router stopped its consumers: the bus client's loop ended and left the broker.
    EXPECT_NE(log.find("<KoraCli> Stop KORA client receiver"), std::string::npos) << log;
    EXPECT_TRUE(stack.broker.WaitForLog("Client amber_kite_e2e disconnected"));
    EXPECT_EQ(e2e::Service::Read(svc.stderr_path()), "");
  }
}

// SIGUSR1 writes the counters and the last decisions, and the service goes on; at stop the
// counters come once more.
TEST(LifecycleE2E, Usr1WritesTheCountersAndTheLastDecisionsAndTheServiceRunsOn) {
  e2e::Stack stack;
  e2e::Service svc;
  svc.WriteConfig(stack.Config());
  svc.Start();
  ASSERT_TRUE(e2e::Service::WaitForText(svc.log_path(), "Amber-Kite started!", 30s));
  testsupport::PlainClient app(stack.broker.uri(), "e2e-app");
  app.Subscribe(e2e::kCloudBridgeTopic);

  app.Publish(e2e::SmokeTopic("12_0"), e2e::Smoke());
  e2e::NextOn(app, e2e::kCloudBridgeTopic);
  app.Publish(e2e::SmokeTopic("12_0"), e2e::Smoke());  // a repeat
  app.Publish(e2e::kLivingRoomThermometer, e2e::Temperature(21.0));
  // Reported after the two before it were handled: the loop takes them in order.
  app.Publish(e2e::SmokeTopic("13_0"), e2e::Smoke());
  e2e::NextOn(app, e2e::kCloudBridgeTopic);
  // An app's page request is the timeline's: counted as such, not as a drop.
  app.Subscribe(e2e::kAppResponseTopic);
  app.Publish(e2e::kAppCommandTopic,
              e2e::Kora("slate_kite", "cmd.timeline.get", "object", {{"limit", 10}}));
  e2e::NextOn(app, e2e::kAppResponseTopic);

  svc.Signal(SIGUSR1);
  ASSERT_TRUE(e2e::Service::WaitForText(svc.log_path(), "[stats] Last 5 decisions:", 10s));
  std::string log = e2e::Service::Read(svc.log_path());
  EXPECT_NE(log.find("[stats] Messages: in=5 reported=2 delayed=0 dropped=2 (repeat of=1, "
                     "first reading=1) timeline requests=1 bus overflows=0; timeline stored="),
            std::string::npos)
      << log;
  for (const std::string& decision :
       {e2e::SmokeTopic("12_0") + " reported smoke_detected",
        e2e::SmokeTopic("12_0") + " dropped: repeat of smoke_detected",
        std::string(e2e::kLivingRoomThermometer) + " dropped: first reading normal_temperature",
        e2e::SmokeTopic("13_0") + " reported smoke_detected"}) {
    EXPECT_NE(log.find("Z " + decision), std::string::npos) << decision;
  }

  // Still running and reporting.
  EXPECT_FALSE(svc.WaitExit(1ms).has_value());
  app.Publish(e2e::SmokeTopic("12_0"), e2e::Kora("alarm_fire", "evt.alarm.report", "str_map",
                                                 {{"event", "smoke"}, {"status", "inactiv"}}));
  EXPECT_EQ(e2e::NextOn(app, e2e::kCloudBridgeTopic)["val"]["EventName"], "smoke_cleared");

  svc.Signal(SIGTERM);
  ASSERT_EQ(svc.WaitExit(15s), 0);
  log = e2e::Service::Read(svc.log_path());
  EXPECT_NE(log.find("[stats] Messages: in=6 reported=3 delayed=0 dropped=2 "), std::string::npos)
      << log;
}

// Starts the service once with a persistent session and stops it, so that the broker keeps what
// is published for it from then on; subscribes `app` to the reports and publishes `count` alarms of
// the kitchen's smoke detector, detected and cleared in turn, meanwhile; then starts the service
// again.
void PublishWhileTheServiceIsDownThenStartIt(e2e::Stack& stack, e2e::Service& svc,
                                             testsupport::PlainClient& app, int count) {
  svc.WriteConfig(
      e2e::Replace(stack.Config(), R"("cleanSession": true)", R"("cleanSession": false)"));
  svc.Start();
  ASSERT_TRUE(e2e::Service::WaitForText(svc.log_path(), "Amber-Kite started!", 30s));
  svc.Signal(SIGTERM);
  ASSERT_EQ(svc.WaitExit(15s), 0);

  app.Subscribe(e2e::kCloudBridgeTopic);
  const std::string cleared = e2e::Kora("alarm_fire", "evt.alarm.report", "str_map",
                                        {{"event", "smoke"}, {"status", "inactiv"}});
  for (int i = 0; i < count; ++i) {
    app.Publish(e2e::SmokeTopic("12_0"), i % 2 == 0 ? e2e::Smoke() : cleared);
  }
  svc.Start();
}

// The `count` reports of those alarms, in order.
void ExpectTheKitchenAlarmsReportedInOrder(testsupport::PlainClient& app, int count) {
  for (int i = 0; i < count; ++i) {
    const e2e::Json report = e2e::NextOn(app, e2e::kCloudBridgeTopic, 30s);
    ASSERT_EQ(report["val"]["EventName"], i % 2 == 0 ? "smoke_detected" : "smoke_cleared")
        << "report " << i << ": " << report;
    ASSERT_EQ(report["val"]["DeviceName"], "Smoke detector kitchen") << report;
  }
}

// Alarms published while the service is away (a restart by the watchdog, by Restart=always or
// by an upgrade) wait at the broker in the service's persistent session, and are reported once
// it is back, against the hub data it loads before it subscribes: all of them, in order, once.
TEST(LifecycleE2E, AlarmsPublishedWhileTheServiceIsDownAreReportedInOrderOnceItIsBack) {
  e2e::Stack stack;
  e2e::Service svc;
  testsupport::PlainClient app(stack.broker.uri(), "e2e-app");
  constexpr int kAlarms = 20;
  ASSERT_NO_FATAL_FAILURE(PublishWhileTheServiceIsDownThenStartIt(stack, svc, app, kAlarms));
  ASSERT_NO_FATAL_FAILURE(ExpectTheKitchenAlarmsReportedInOrder(app, kAlarms));

  // Once: the service's stop hands over everything it took, and nothing comes again.
  svc.Signal(SIGTERM);
  ASSERT_EQ(svc.WaitExit(15s), 0);
  svc.Start();
  ASSERT_TRUE(e2e::Service::WaitForText(svc.log_path(), "Amber-Kite started!", 30s));
  app.Publish(e2e::SmokeTopic("13_0"), e2e::Smoke());
  EXPECT_EQ(e2e::NextOn(app, e2e::kCloudBridgeTopic)["val"]["DeviceName"],
            "Smoke detector landing");
}

// After an outage the broker hands the whole backlog over at once, as soon as the service
// connects and before its routing has taken anything: 10,000 alarms, more than twice the places
// of the transport's queue, which takes a start's backlog whole (the client must go on reading
// for the answers to its subscriptions) and holds the client back only once the routing takes.
// Every alarm is reported, in order.
TEST(LifecycleE2E, ABacklogOfTenThousandAlarmsIsReportedWholeAndInOrderOnceTheServiceIsBack) {
  e2e::Stack stack;
  e2e::Service svc;
  testsupport::PlainClient app(stack.broker.uri(), "e2e-app");
  constexpr int kAlarms = 10000;
  ASSERT_NO_FATAL_FAILURE(PublishWhileTheServiceIsDownThenStartIt(stack, svc, app, kAlarms));
  ASSERT_NO_FATAL_FAILURE(ExpectTheKitchenAlarmsReportedInOrder(app, kAlarms));

  svc.Signal(SIGTERM);
  ASSERT_EQ(svc.WaitExit(15s), 0);
  EXPECT_EQ(e2e::Service::Read(svc.log_path()).find("main msg queue stuck"), std::string::npos);
}

// A burst into the running service, more than twice the places of the transport's queue, as
// fast as mosquitto_pub sends it: where the service cannot keep up (the ARM packages under
// emulation run this against the native broker), its client waits for room and the broker keeps
// the rest. Every alarm is reported, in order, and the service is never taken for stuck.
TEST(LifecycleE2E, ABurstOfMoreThanTwiceTheQueueIsReportedWholeAndInOrder) {
  e2e::Stack stack;
  e2e::Service svc;
  testsupport::PlainClient app(stack.broker.uri(), "e2e-app");
  svc.WriteConfig(stack.Config());
  svc.Start();
  ASSERT_TRUE(e2e::Service::WaitForText(svc.log_path(), "Amber-Kite started!", 60s));
  app.Subscribe(e2e::kCloudBridgeTopic);
  constexpr int kAlarms = 9000;
  const std::string lines = (svc.root() / "burst.txt").string();
  {
    const std::string cleared = e2e::Kora("alarm_fire", "evt.alarm.report", "str_map",
                                          {{"event", "smoke"}, {"status", "inactiv"}});
    std::ofstream out(lines);
    for (int i = 0; i < kAlarms; ++i) out << (i % 2 == 0 ? e2e::Smoke() : cleared) << "\n";
  }
  // mosquitto_pub -l publishes one message per input line without waiting between them.
  ASSERT_EQ(testsupport::RunProgram({"sh", "-c",
                                     "mosquitto_pub -h 127.0.0.1 -p " +
                                         std::to_string(stack.broker.port()) + " -q 1 -t '" +
                                         e2e::SmokeTopic("12_0") + "' -l < '" + lines + "'"}),
            0);
  ASSERT_NO_FATAL_FAILURE(ExpectTheKitchenAlarmsReportedInOrder(app, kAlarms));

  svc.Signal(SIGTERM);
  ASSERT_EQ(svc.WaitExit(15s), 0);
  const std::string log = e2e::Service::Read(svc.log_path());
  EXPECT_EQ(log.find("main msg queue stuck"), std::string::npos);
  // How often the client held the broker back: seldom on a fast machine, often under emulation.
  std::cout << "[ figures  ] queue full, the client waited (the first 20 in a row are logged): "
            << CountOf(log, "[korakit] Main msg queue overflow") << " lines\n";
}

// A part that cannot go on (here the site watcher, whose directory is missing) asks for the
// stop, which then runs in the ordinary way.
TEST(LifecycleE2E, ASiteWatcherThatCannotStartStopsTheServiceInTheOrdinaryWay) {
  e2e::Stack stack;
  e2e::Service svc;
  std::filesystem::remove_all(svc.root() / "www/project");
  svc.WriteConfig(stack.Config());
  svc.Start();
  auto status = svc.WaitExit(60s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0);
  const std::string log = e2e::Service::Read(svc.log_path());
  const auto failed_at = log.find("App err: start site watcher err: ");
  const auto stopped_at = log.find("\t+++ Stop Amber-Kite v");
  ASSERT_NE(failed_at, std::string::npos) << log;
  ASSERT_NE(stopped_at, std::string::npos) << log;
  EXPECT_LT(failed_at, stopped_at) << log;
}

TEST(LifecycleE2E, MissingConfigurationStopsOnStandardError) {
  e2e::Service svc;
  svc.Start();
  auto status = svc.WaitExit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  std::string err = e2e::Service::Read(svc.stderr_path());
  EXPECT_NE(err.find("Failed to configure: <Startup> Failed to load config err: open "
                     "/var/lib/brevant/amber-kite/config.json: no such file or directory"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("+++ Stop Amber-Kite v1.8.3 +++"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(svc.log_path())) << "logging was never set up";
}

}  // namespace
