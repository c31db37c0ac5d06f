// The offline replay tells the truth: the golden day played to the real service, recorded with
// mosquitto_sub as a user would record it, and the replay of that recording gives the very
// reports the service sent, in the same order.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/bus_messages.hpp"
#include "e2e/service_harness.hpp"
#include "e2e/stack.hpp"
#include "korakit/mqtt/compressor.hpp"
#include "replay/capture.hpp"
#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "support/hubcore_sim_fixture.hpp"
#include "support/influxd_fixture.hpp"
#include "support/mosquitto_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Json;

const std::string kGolden = AK_GOLDEN_DIR "/day_in_a_house/";
constexpr const char* kReports = "pt:j1/mt:evt/rt:app/rn:cloud_bridge/ad:1";
// A day in 30 s; the offline delay (2 s) stays what it is, so the two-hour outage still
// outlasts it and the blink does not.
constexpr int kCompression = 2880;

std::vector<replay::CaptureLine> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<replay::CaptureLine> lines;
  replay::ReadCapture(
      in, [&](replay::CaptureLine l) { lines.push_back(std::move(l)); },
      [&path](std::size_t n, const base::Error& err) {
        ADD_FAILURE() << path << " line " << n << ": " << err.text();
      });
  return lines;
}

std::string Line(const replay::CaptureLine& l) {
  const auto ns = l.at.time_since_epoch().count();
  char t[40];
  std::snprintf(t, sizeof t, "%lld.%09lld", static_cast<long long>(ns / 1'000'000'000),
                static_cast<long long>(ns % 1'000'000'000));
  return std::string(t) + " " + l.topic + " " + l.payload;
}

// A report as compared: without the parts each run makes up.
Json Comparable(Json report) {
  report.erase("uid");
  report.erase("ctime");
  return report;
}

// How often the log has `text`.
int Count(const std::filesystem::path& log, const std::string& text) {
  const std::string all = e2e::Service::Read(log);
  int n = 0;
  for (auto p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
  return n;
}

// mosquitto_sub recording everything on `broker` to `path` with the format `format`, as the
// README tells a user to record; returns once it records.
void StartRecorder(testsupport::ChildProcess& recorder, const testsupport::Mosquitto& broker,
                   const std::string& format, const std::string& path) {
  testsupport::ChildProcess::Options rec;
  rec.argv = {"mosquitto_sub",
              "-h",
              "127.0.0.1",
              "-p",
              std::to_string(broker.port()),
              "-q",
              "1",
              "-v",
              "-F",
              format,
              "-t",
              "#"};
  rec.stdout_path = path;
  rec.truncate = true;
  recorder.Start(rec);
  testsupport::PlainClient bus(broker.uri(), "e2e-recorder-ready");
  ASSERT_TRUE(recorder.WaitUntil(
      [&] {
        bus.Publish("recorder/ready", "?");
        return e2e::Service::Read(path).find("recorder/ready") != std::string::npos;
      },
      10s))
      << "mosquitto_sub recorded nothing";
}

struct ReplayRun {
  int exit = -1;
  std::string out;
  std::string err;
};

// amber-kite-replay with `args`, run to its end (bounded).
ReplayRun RunReplay(const testsupport::TempDir& dir, std::vector<std::string> args,
                    std::chrono::seconds limit = 60s) {
  testsupport::ChildProcess replayer;
  testsupport::ChildProcess::Options run;
  run.argv = {AK_REPLAY_BINARY};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.stdout_path = (dir.path() / "replay.stdout").string();
  run.stderr_path = (dir.path() / "replay.stderr").string();
  run.truncate = true;
  replayer.Start(run);
  ReplayRun r;
  auto status = replayer.WaitExit(limit);
  EXPECT_TRUE(status.has_value()) << "the replay did not end within " << limit.count() << " s";
  if (status) r.exit = testsupport::ExitCode(*status);
  r.out = e2e::Service::Read(run.stdout_path);
  r.err = e2e::Service::Read(run.stderr_path);
  return r;
}

// The replay's output lines as JSON.
std::vector<Json> OutputLines(const std::string& out) {
  std::vector<Json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

TEST(ReplayE2E, TheReplayOfARecordingGivesTheReportsTheServiceSent) {
  testsupport::Mosquitto broker;
  testsupport::HubcoreSim::Options hub;
  hub.hub_file = kGolden + "hub.json";
  testsupport::HubcoreSim sim(hub);
  influx_test::Influxd influx;
  ASSERT_TRUE(influx.Start());
  testsupport::TempDir dir;
  const std::string recording = (dir.path() / "recording.txt").string();

  testsupport::ChildProcess recorder;
  ASSERT_NO_FATAL_FAILURE(StartRecorder(recorder, broker, "%U %t %p", recording));
  testsupport::PlainClient bus(broker.uri(), "e2e-day");

  Json config = Json::parse(e2e::Service::Read(kGolden + "config.json"));
  config["logLevelString"] = "debug";
  config["HubMQTT"]["serverURI"] = broker.uri();
  config["TesselEndpoint"] = sim.endpoint();
  config["InfluxDb"]["DbAddr"] = influx.addr();
  e2e::Service svc;
  svc.WriteConfig(config.dump());
  svc.Start();
  ASSERT_TRUE(e2e::Service::WaitForText(svc.log_path(), "Amber-Kite started!", 30s));

  // The day, its quiet hours shortened. A hub core frame goes to the simulator; one that makes
  // the service reload is followed by nothing until the reload is in, as live a house mode
  // switch comes minutes before the next message.
  std::vector<std::string> hub_lines;
  auto day = ReadLines(kGolden + "capture.txt");
  // Last, an alarm whose report shows that every report before it has gone out.
  day.push_back({day.back().at + 1s, e2e::SmokeTopic("12_0"), e2e::Smoke()});
  int reloads = 0;
  for (std::size_t i = 0; i < day.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for((day[i].at - day[i - 1].at) / kCompression);
    const replay::CaptureLine& l = day[i];
    // The day's recording holds reports of the service that recorded it: its output, not
    // this service's input.
    if (l.topic == kReports) continue;
    if (l.topic != replay::kHubCoreTopic) {
      bus.Publish(l.topic, l.payload);
      continue;
    }
    const replay::Time sent{std::chrono::system_clock::now().time_since_epoch()};
    hub_lines.push_back(Line({sent, l.topic, l.payload}));
    if (l.payload.starts_with("!")) {
      ASSERT_TRUE(sim.Control(l.payload)) << l.payload;
      continue;
    }
    sim.Send(l.payload);
    ++reloads;
    ASSERT_TRUE(recorder.WaitUntil(
        [&] { return Count(svc.log_path(), "[infra] [house] updated") >= reloads; }, 10s))
        << "the service did not reload after " << l.payload;
  }

  // The service's reports, as recorded. While mosquitto_sub runs, the file may end inside a
  // line; once it is stopped, every line is whole.
  auto reports = [&recording](bool whole) {
    std::vector<Json> found;
    std::istringstream in(e2e::Service::Read(recording));
    replay::ReadCapture(
        in,
        [&](replay::CaptureLine l) {
          if (l.topic != kReports) return;
          Json report = Json::parse(l.payload, nullptr, false);
          if (report.is_discarded()) {
            if (whole) ADD_FAILURE() << "a recorded report is not JSON: " << l.payload;
            return;
          }
          found.push_back(Comparable(std::move(report)));
        },
        [](std::size_t, const base::Error&) {});
    return found;
  };
  ASSERT_TRUE(recorder.WaitUntil(
      [&] {
        const std::vector<Json> so_far = reports(false);
        return !so_far.empty() && so_far.back()["val"]["EventName"] == "smoke_detected" &&
               so_far.back()["val"]["DeviceId"] == "1";
      },
      20s))
      << "the last alarm's report did not come";
  recorder.Stop();
  const std::vector<Json> live = reports(true);

  // The recording with the hub core frames where they went in, replayed.
  {
    std::ofstream out(recording, std::ios::app);
    for (const auto& l : hub_lines) out << l << "\n";
  }
  auto merged = ReadLines(recording);
  std::stable_sort(merged.begin(), merged.end(),
                   [](const auto& a, const auto& b) { return a.at < b.at; });
  const std::string capture = (dir.path() / "capture.txt").string();
  {
    std::ofstream out(capture);
    for (const auto& l : merged) out << Line(l) << "\n";
  }
  const ReplayRun run = RunReplay(dir, {"--config", kGolden + "config.json", "--hub",
                                        kGolden + "hub.json", "--stable", capture});
  ASSERT_EQ(run.exit, 0) << run.err;

  std::vector<Json> offline;
  for (Json& j : OutputLines(run.out)) {
    if (j.contains("report")) offline.push_back(j["report"]);
  }

  ASSERT_EQ(offline.size(), live.size()) << "live:\n"
                                         << Json(live).dump(1) << "\nreplayed:\n"
                                         << Json(offline).dump(1);
  for (std::size_t i = 0; i < live.size(); ++i) {
    EXPECT_EQ(offline[i], live[i]) << "report " << i + 1;
  }
  // The day reached the branches it was made for, live.
  std::vector<std::string> events;
  for (const Json& r : live) events.push_back(r["val"]["EventName"]);
  for (const char* e : {"smoke_detected", "smoke_cleared", "flood_detected", "gas_CO",
                        "door_locked", "hub_offline", "hub_online", "high_temperature"}) {
    EXPECT_NE(std::find(events.begin(), events.end(), e), events.end()) << e;
  }
  EXPECT_EQ(std::count(events.begin(), events.end(), "hub_offline"), 1);
}

// A compressed ("j1c1") alarm can only be recorded in hex; recorded so, it replays to the
// report the service sent for it.
TEST(ReplayE2E, ACompressedAlarmRecordedInHexReplaysToTheReportTheServiceSent) {
  e2e::Stack stack(/*with_influx=*/false);
  testsupport::TempDir dir;
  const std::string recording = (dir.path() / "recording.txt").string();
  testsupport::ChildProcess recorder;
  ASSERT_NO_FATAL_FAILURE(StartRecorder(recorder, stack.broker, "%U %t %x", recording));

  Json config = Json::parse(stack.Config());
  config["MQTTSub"].push_back("pt:j1c1/mt:evt/rt:dev/+/+/+/+");
  e2e::Service svc;
  svc.WriteConfig(config.dump());
  svc.Start();
  ASSERT_TRUE(e2e::Service::WaitForText(svc.log_path(), "Amber-Kite started!", 30s));

  const std::string topic = "pt:j1c1/mt:evt/rt:dev/rn:zwave/ad:1/sv:alarm_fire/ad:12_0";
  const std::string packed = (dir.path() / "smoke.gz").string();
  std::ofstream(packed, std::ios::binary)
      << korakit::MsgCompressor().CompressBinMsg(e2e::Smoke()).value();
  ASSERT_EQ(testsupport::RunProgram({"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                     std::to_string(stack.broker.port()), "-q", "1", "-t", topic,
                                     "-f", packed}),
            0);

  auto live_report = [&]() -> std::optional<Json> {
    std::istringstream in(e2e::Service::Read(recording));
    std::optional<Json> found;
    replay::ReadCapture(
        in,
        [&](replay::CaptureLine l) {
          if (l.topic != kReports) return;
          Json report = Json::parse(l.payload, nullptr, false);
          if (!report.is_discarded()) found = Comparable(std::move(report));
        },
        [](std::size_t, const base::Error&) {});
    return found;
  };
  ASSERT_TRUE(recorder.WaitUntil([&] { return live_report().has_value(); }, 20s))
      << "the service reported nothing for the compressed alarm";
  recorder.Stop();
  const Json live = *live_report();
  EXPECT_EQ(live["val"]["EventName"], "smoke_detected");

  const ReplayRun run =
      RunReplay(dir, {"--config", svc.config_path().string(), "--hub",
                      testsupport::HubcoreSim::DefaultHubFile(), "--stable", recording});
  ASSERT_EQ(run.exit, 0) << run.err;
  std::vector<Json> alarm;
  for (Json& j : OutputLines(run.out)) {
    if (j["topic"] == topic) alarm.push_back(std::move(j));
  }
  ASSERT_EQ(alarm.size(), 1u) << run.out;
  EXPECT_EQ(alarm[0]["decision"], "reported smoke_detected");
  EXPECT_EQ(alarm[0]["report"], live);
}

// On a hub nothing writes the hub data to a file: the replay asks the hub core itself, with
// the service's own "get".
TEST(ReplayE2E, TheReplayAsksTheHubCoreForTheHubData) {
  testsupport::HubcoreSim sim;
  testsupport::TempDir dir;
  const std::string capture = (dir.path() / "capture.txt").string();
  std::ofstream(capture) << "1765879200.5 " << e2e::SmokeTopic("12_0") << " " << e2e::Smoke()
                         << "\n";
  // Nothing listens on the configured endpoint when the endpoint is given on the command line.
  const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  const struct {
    const char* name;
    std::string configured;
    std::vector<std::string> hub_core;
  } cases[] = {
      {"at the configuration's endpoint", sim.endpoint(), {"--hub-core"}},
      {"at the endpoint given", nowhere, {"--hub-core", sim.endpoint()}},
      {"at the endpoint given, attached", nowhere, {"--hub-core=" + sim.endpoint()}},
  };
  int asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = (dir.path() / "config.json").string();
    std::ofstream(config) << Json{
        {"MQTTSub", Json::array({"pt:j1/mt:evt/rt:dev/+/+/+/+"})},
        {"TesselEndpoint",
         c.configured}}.dump();
    std::vector<std::string> args = {"--config", config};
    args.insert(args.end(), c.hub_core.begin(), c.hub_core.end());
    args.push_back(capture);
    const ReplayRun run = RunReplay(dir, args);
    ASSERT_EQ(run.exit, 0) << run.err;
    std::vector<Json> lines = OutputLines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_EQ(lines[0]["decision"], "reported smoke_detected");
    // The name is the simulator's hub's, which the replay had from nowhere else.
    EXPECT_EQ(lines[0]["report"]["val"]["DeviceName"], "Smoke detector kitchen");

    ASSERT_TRUE(sim.WaitForReceived(++asked));
    Json get = Json::parse(sim.Received().back());
    EXPECT_EQ(get["msg"]["data"]["cmd"], "get");
    EXPECT_EQ(get["msg"]["data"]["param"]["components"],
              Json({"house", "area", "room", "device", "shortcut"}));
  }
}

TEST(ReplayE2E, AHubCoreThatDoesNotAnswerEndsTheReplayWithAClearError) {
  testsupport::HubcoreSim silent;
  ASSERT_TRUE(silent.Control("!answer off"));
  testsupport::TempDir dir;
  const std::string capture = (dir.path() / "capture.txt").string();
  std::ofstream(capture) << "1765879200.5 " << e2e::SmokeTopic("12_0") << " " << e2e::Smoke()
                         << "\n";
  const std::string config = (dir.path() / "config.json").string();
  std::ofstream(config) << Json{{"MQTTSub", Json::array({"#"})}}.dump();
  const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  for (const std::string& endpoint : {silent.endpoint(), nowhere}) {
    SCOPED_TRACE(endpoint);
    const auto started = std::chrono::steady_clock::now();
    const ReplayRun run =
        RunReplay(dir, {"--config", config, "--hub-core", endpoint, capture}, 30s);
    EXPECT_EQ(run.exit, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_NE(run.err.find("amber-kite-replay: no hub data from the hub core at " + endpoint +
                           ": it did not answer \"get\" within 5000 ms: Timeout\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "") << "no line without the hub data";
  }
}

}  // namespace
