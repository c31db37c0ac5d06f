// Faults the service must ride out with the real stack: its broker, hub core and database going
// away and coming back, an unwritable log, and a stop request in the middle of the start.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/bus_messages.hpp"
#include "e2e/service_harness.hpp"
#include "e2e/stack.hpp"
#include "support/child_process.hpp"
#include "support/free_port.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Json;
using e2e::NextOn;
using e2e::Replace;
using e2e::Smoke;
using e2e::SmokeTopic;

constexpr const char* kFastBinary = AK_FAST_BINARY;

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Publishes `payload` on `topic` every half second until a report reaches the cloud bridge
// topic (the service may still be resubscribing); that report.
Json PublishUntilReported(testsupport::PlainClient& client, const std::string& topic,
                          const std::string& payload) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    client.Publish(topic, payload);
    if (auto got = client.Next(500ms)) {
      EXPECT_EQ(got->topic, e2e::kCloudBridgeTopic);
      return Json::parse(got->payload, nullptr, false);
    }
  }
  ADD_FAILURE() << "no report for " << topic;
  return Json();
}

// Waits (bounded) until the timeline holds alarms of `devices` devices, then expects one alarm
// for each.
void ExpectStoredOncePerDevice(e2e::Stack& stack, std::size_t devices) {
  const std::string count = R"(SELECT count("value") FROM "alarm" GROUP BY "device_name")";
  auto deadline = std::chrono::steady_clock::now() + 40s;
  Json j;
  auto stored = [&] {
    j = stack.influx.Query(count, "timeline");
    const Json& results = j["results"];
    return results.is_array() && !results.empty() && results[0].contains("series") &&
           results[0]["series"].size() == devices;
  };
  while (!stored() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);  // the retry pause is the service's: 1 s, doubling
  }
  ASSERT_TRUE(stored()) << "every device's event stored: " << j;
  for (const Json& series : j["results"][0]["series"]) {
    EXPECT_EQ(series["values"][0][1], 1) << series;
  }
}

struct Running {
  e2e::Stack stack;
  e2e::Service svc;
  Running() {
    svc.WriteConfig(stack.Config());
    svc.Start();
    EXPECT_TRUE(e2e::Service::WaitForText(svc.log_path(), "Amber-Kite started!", 30s));
  }
  ~Running() {
    svc.Signal(SIGTERM);
    EXPECT_EQ(svc.WaitExit(15s), 0);
  }
};

TEST(FaultE2E, BrokerRestartedAlarmStillReported) {
  Running r;
  r.stack.broker.Stop();
  r.stack.broker.Start();
  // Messages published before the service is subscribed again are the broker's to drop (clean
  // session); the first one after that must come through.
  testsupport::PlainClient app(r.stack.broker.uri(), "e2e-app");
  app.Subscribe(e2e::kCloudBridgeTopic);
  Json report = PublishUntilReported(app, SmokeTopic("12_0"), Smoke());
  EXPECT_EQ(report["val"]["EventName"], "smoke_detected") << report;
  EXPECT_EQ(report["val"]["DeviceName"], "Smoke detector kitchen");
  EXPECT_TRUE(e2e::Service::WaitForText(r.svc.log_path(), "lost connection with the broker", 1s));
}

// Every way the hub core link can break: the service reconnects, reloads the hub data and goes
// on naming devices in its reports (a reading alternating across the high limit gives one
// report per round).
TEST(FaultE2E, HubCoreLinkBrokenEveryWayReconnectsAndReloads) {
  Running r;
  testsupport::PlainClient app(r.stack.broker.uri(), "e2e-app");
  app.Subscribe(e2e::kCloudBridgeTopic);
  app.Publish(e2e::kLivingRoomThermometer, e2e::Temperature(21.0));  // first reading: normal

  const char* ways[] = {"!close 1000", "!close 1001", "!drop", "kill"};
  double reading = 31.0;
  for (const char* way : ways) {
    SCOPED_TRACE(way);
    const auto gets_before = r.stack.sim.Received().size();
    if (std::string(way) == "kill") {
      ::kill(r.stack.sim.pid(), SIGKILL);
      r.stack.sim.Restart();
      ASSERT_TRUE(r.stack.sim.WaitForConnections(1, 20s));
    } else {
      ASSERT_TRUE(r.stack.sim.Control(way));
    }
    // The reload's "get" requests reach the simulator again.
    ASSERT_TRUE(r.stack.sim.WaitForLine(
        [](const std::string& l) {
          return l.rfind("recv ", 0) == 0 && l.find("\"get\"") != std::string::npos;
        },
        nullptr, 20s, std::string(way) == "kill" ? 0 : r.stack.sim.Lines().size() - 1))
        << gets_before;
    app.Publish(e2e::kLivingRoomThermometer, e2e::Temperature(reading));
    Json report = NextOn(app, e2e::kCloudBridgeTopic);
    EXPECT_EQ(report["val"]["DeviceName"], "Living room thermometer") << report;
    EXPECT_EQ(report["val"]["RoomName"], "Living room") << report;
    reading = reading > 25 ? 21.0 : 31.0;
  }
}

TEST(FaultE2E, HubCoreThatNeverAnswersLeavesTheServiceRunning) {
  Running r;
  testsupport::PlainClient app(r.stack.broker.uri(), "e2e-app");
  app.Subscribe(e2e::kCloudBridgeTopic);
  ASSERT_TRUE(r.stack.sim.Control("!answer off"));
  ASSERT_TRUE(r.stack.sim.Control("!close 1001"));
  ASSERT_TRUE(r.stack.sim.WaitForConnections(2, 20s));
  // The reload goes unanswered; the hub data loaded before still names the device.
  app.Publish(SmokeTopic("12_0"), Smoke());
  Json report = NextOn(app, e2e::kCloudBridgeTopic);
  EXPECT_EQ(report["val"]["DeviceName"], "Smoke detector kitchen") << report;
  EXPECT_FALSE(r.svc.WaitExit(100ms).has_value()) << "the service ended";
}

TEST(FaultE2E, HubCoreThatNeverAnswersAtStartFailsTheStart) {
  e2e::Stack stack(false);
  ASSERT_TRUE(stack.sim.Control("!answer off"));
  e2e::Service svc(kFastBinary);
  svc.WriteConfig(stack.Config());
  svc.Start();
  auto status = svc.WaitExit(60s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(e2e::Service::WaitForText(svc.log_path(),
                                        "Failed to start Tessel client: websockets not ready", 1s));
}

// The database restarting (a hub update): the report goes out at once, the event is kept and
// stored once the database is back, with the ones after it, each once.
TEST(FaultE2E, DatabaseDownReportsStillFlowAndEveryEventIsStoredOnceItIsBack) {
  Running r;
  testsupport::PlainClient app(r.stack.broker.uri(), "e2e-app");
  app.Subscribe(e2e::kCloudBridgeTopic);
  r.stack.influx.Stop();

  app.Publish(SmokeTopic("12_0"), Smoke());
  Json report = NextOn(app, e2e::kCloudBridgeTopic, 5s);
  EXPECT_EQ(report["val"]["DeviceName"], "Smoke detector kitchen") << report;
  // The failed write is logged, and that the event is kept.
  EXPECT_TRUE(e2e::Service::WaitForText(r.svc.log_path(), " E <InfluxDb> ", 20s));
  EXPECT_TRUE(e2e::Service::WaitForText(
      r.svc.log_path(), "[timeline] Database not taking writes: 1 events kept", 5s));

  ASSERT_TRUE(r.stack.influx.Start());
  app.Publish(SmokeTopic("13_0"), Smoke());
  report = NextOn(app, e2e::kCloudBridgeTopic);
  EXPECT_EQ(report["val"]["DeviceName"], "Smoke detector landing") << report;

  ExpectStoredOncePerDevice(r.stack, 2);
}

// A database that hangs (accepts, never answers) for 10 s: the reports go out meanwhile, and
// the events are stored once it answers again.
TEST(FaultE2E, DatabaseHungReportsStillFlowAndTheEventsAreStoredWhenItAnswers) {
  Running r;
  testsupport::PlainClient app(r.stack.broker.uri(), "e2e-app");
  app.Subscribe(e2e::kCloudBridgeTopic);
  const auto hung_at = std::chrono::steady_clock::now();
  r.stack.influx.Pause();

  app.Publish(SmokeTopic("12_0"), Smoke());
  Json report = NextOn(app, e2e::kCloudBridgeTopic, 5s);
  EXPECT_EQ(report["val"]["DeviceName"], "Smoke detector kitchen") << report;
  app.Publish(SmokeTopic("13_0"), Smoke());
  report = NextOn(app, e2e::kCloudBridgeTopic, 5s);
  EXPECT_EQ(report["val"]["DeviceName"], "Smoke detector landing") << report;
  // The length of the hang is the case under test, not a wait for something to happen.
  std::this_thread::sleep_until(hung_at + 10s);
  r.stack.influx.Resume();

  ExpectStoredOncePerDevice(r.stack, 2);
}

// Stopped while the database hangs: the events it still holds are counted in a line before the
// process ends, and it ends within its stop pause all the same.
TEST(FaultE2E, StopWithTheDatabaseHungCountsTheEventsNotStoredAndEndsInTime) {
  Running r;
  testsupport::PlainClient app(r.stack.broker.uri(), "e2e-app");
  app.Subscribe(e2e::kCloudBridgeTopic);
  r.stack.influx.Pause();
  app.Publish(SmokeTopic("12_0"), Smoke());
  NextOn(app, e2e::kCloudBridgeTopic, 5s);
  app.Publish(SmokeTopic("13_0"), Smoke());
  NextOn(app, e2e::kCloudBridgeTopic, 5s);

  r.svc.Signal(SIGTERM);
  // The stop pause is 2 s; a write held by the hung server would take 30 s.
  auto status = r.svc.WaitExit(10s);
  r.stack.influx.Resume();
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0);
  const std::string log = e2e::Service::Read(r.svc.log_path());
  EXPECT_EQ(CountOf(log, "[timeline] 2 events not stored at stop: the database did not take them"),
            1)
      << log;
}

TEST(FaultE2E, UnwritableLogDirectoryReportsStillFlow) {
  e2e::Stack stack;
  e2e::Service svc;
  svc.ReadOnlyLogDir();
  svc.WriteConfig(stack.Config());
  svc.Start();
  testsupport::PlainClient app(stack.broker.uri(), "e2e-app");
  app.Subscribe(e2e::kCloudBridgeTopic);
  Json report = PublishUntilReported(app, SmokeTopic("12_0"), Smoke());
  EXPECT_EQ(report["val"]["DeviceName"], "Smoke detector kitchen") << report;
  EXPECT_TRUE(e2e::Service::WaitForText(svc.stderr_path(), "Failed to write to log", 1s));
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.WaitExit(15s), 0);
}

TEST(FaultE2E, StopDuringTheBrokerAttemptsWaitsForThemThenStops) {
  e2e::Stack stack(false);
  e2e::Service svc(kFastBinary);
  std::string nobody = "tcp://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  svc.WriteConfig(Replace(stack.Config(), stack.broker.uri(), nobody));
  svc.Start();
  ASSERT_TRUE(e2e::Service::WaitForText(svc.log_path(), "MQTT connect failed 2/10", 30s));
  svc.Signal(SIGTERM);
  auto status = svc.WaitExit(60s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0);
  std::string log = e2e::Service::Read(svc.log_path());
  // The attempts run to their end; then the start fails and the service stops once.
  EXPECT_LT(log.find("Received signal terminated"), log.find("MQTT connect failed 10/10")) << log;
  EXPECT_NE(log.find("Failed to start message dispatcher: failed to initialize KORA client"),
            std::string::npos)
      << log;
  EXPECT_EQ(CountOf(log, "+++ Stop Amber-Kite"), 1) << log;
}

TEST(FaultE2E, StopDuringTheReadinessWaitEndsItAtOnce) {
  e2e::Stack stack(false);
  ASSERT_TRUE(stack.sim.Control("!answer off"));
  e2e::Service svc;
  svc.WriteConfig(stack.Config());
  svc.Start();
  ASSERT_TRUE(stack.sim.WaitForCount("recv ", 1, 30s));
  svc.Signal(SIGTERM);
  auto status = svc.WaitExit(15s);
  ASSERT_TRUE(status.has_value()) << "still waiting for the hub core";
  EXPECT_EQ(*status, 0);
  std::string log = e2e::Service::Read(svc.log_path());
  EXPECT_NE(log.find("Failed to start Tessel client: closed"), std::string::npos) << log;
  EXPECT_EQ(CountOf(log, "+++ Stop Amber-Kite"), 1) << log;
}

}  // namespace

// A burst published as fast as one client can: every reading changes the thermometer's band,
// so every one after the first must come out as a report, and the bus connection must hold.
TEST(FaultE2E, BurstOfReportsLosesNothing) {
  Running r;
  testsupport::PlainClient app(r.stack.broker.uri(), "e2e-app");
  app.Subscribe(e2e::kCloudBridgeTopic);
  constexpr int kReports = 2000;
  // mosquitto_pub -l publishes one message per input line without waiting between them.
  const std::string lines = (r.svc.root() / "burst.txt").string();
  {
    std::ofstream out(lines);
    for (int i = 0; i <= kReports; ++i) {
      out << e2e::Temperature(i % 2 == 0 ? 21.0 : 31.0) << "\n";
    }
  }
  ASSERT_EQ(testsupport::RunProgram({"sh", "-c",
                                     "mosquitto_pub -h 127.0.0.1 -p " +
                                         std::to_string(r.stack.broker.port()) + " -q 1 -t '" +
                                         e2e::kLivingRoomThermometer + "' -l < '" + lines + "'"}),
            0);
  int received = 0;
  while (received < kReports && app.Next(20s)) ++received;
  const std::string log = e2e::Service::Read(r.svc.log_path());
  // Where a report went missing: dropped by the broker, or a warning or error of the service.
  std::string problems;
  std::istringstream lines_in(log);
  for (std::string line; std::getline(lines_in, line);) {
    if (line.find("level=error") != std::string::npos ||
        line.find("level=warn") != std::string::npos) {
      problems += line + "\n";
    }
  }
  EXPECT_EQ(received, kReports) << "broker drops: "
                                << r.stack.broker.CountLog("messages are being dropped") << "\n"
                                << problems;
  EXPECT_EQ(log.find("main msg queue stuck"), std::string::npos);
  EXPECT_EQ(log.find("Main msg queue overflow"), std::string::npos);
}
