// Analysis cost per bus message on a hub of many devices: a message the house-mode gate drops,
// and a smoke alarm that passes the whole analysis (state change every time, so the repeat
// suppression never cuts it short). The hub data lookups are linear scans, so the argument is
// the number of devices and the alarm's device is the last one.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "devices/hub_view.hpp"
#include "logging/logger.hpp"
#include "notification/device_resolution.hpp"
#include "notification/notification.hpp"
#include "support/null_sink.hpp"
#include "tesselkit/infrastructure/infrastructure.hpp"

namespace {

// The engine, and its analysis and report builder on their own over the same hub data.
class Engine {
 public:
  Engine(devices::Client& client, const config::AppConfig& config)
      : client_(client),
        analyzer_(client, config.TempSettings, base::SystemClock()),
        builder_(client, [this](korakit::KoraMessage) { ++reports; }),
        engine_(client, config, base::SystemClock(), loop_,
                {[this](korakit::KoraMessage) { ++reports; }, {}}) {}
  bool Analyze(kora::ExtendedKoraMsg& msg) { return analyzer_.analyzeMessage(msg); }
  void processInboundMsg(kora::ExtendedKoraMsg msg) { engine_.processInboundMsg(std::move(msg)); }
  notification::ResolvedDevice Resolve(const kora::ExtendedKoraMsg& msg) const {
    return notification::ResolveDevice(client_, msg);
  }
  base::Error sendNotification(kora::ExtendedKoraMsg msg,
                               const notification::ResolvedDevice& device) {
    return builder_.sendNotification(std::move(msg), device);
  }

  // Reports made so far.
  std::size_t reports = 0;

 private:
  devices::Client& client_;
  notification::Analyzer analyzer_;
  notification::ReportBuilder builder_;
  boost::asio::io_context loop_;  // the offline delay's; never run here
  notification::Notification engine_;
};

struct Hub {
  explicit Hub(int devices, const char* mode) : client(devices::NewClient(cache)) {
    testsupport::SilenceLogs(logging::Level::kError);
    tesselkit::infrastructure::UpdateEvent e;
    auto& p = e.TessMsg.Msg.Data.Param;
    tesselkit::model::Room room;
    room.ID = 1;
    room.Client.Name = "Kitchen";
    room.Area = 1;
    p.Room = {room};
    p.Area = {tesselkit::model::Area{.ID = 1, .Name = "Ground", .Type = "floor", .Props = {}}};
    for (int i = 1; i <= devices; ++i) {
      tesselkit::model::Device d;
      d.ID = i;
      d.Room = 1;
      d.Client.Name = "Device " + std::to_string(i);
      d.Kora.Address = std::to_string(i);
      d.Kora.Group = "ch_0";
      d.Service["alarm_smoke"].Addr =
          "/rt:dev/rn:zw/ad:1/sv:alarm_smoke/ad:" + std::to_string(i) + "_0";
      d.Service["battery"].Addr = "/rt:dev/rn:zw/ad:1/sv:battery/ad:" + std::to_string(i) + "_0";
      p.Device.push_back(std::move(d));
    }
    p.House.Mode = mode;
    e.Component = {"area", "room", "device", "house"};
    cache.ApplyUpdate(e);
    config::AppConfig config;
    engine = std::make_unique<Engine>(*client, config);
  }

  tesselkit::infrastructure::Infrastructure cache;
  std::unique_ptr<devices::Client> client;
  std::unique_ptr<Engine> engine;
};

kora::ExtendedKoraMsg SmokeAlarm(int device, bool active) {
  kora::ExtendedKoraMsg m;
  m.Message.Service = "alarm_smoke";
  m.Message.Interface = "evt.alarm.report";
  m.Message.ValueType = "str_map";
  m.Message.Value = std::map<std::string, std::string>{{"event", "smoke"},
                                                       {"status", active ? "activ" : "false"}};
  m.Address = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_smoke/ad:" + std::to_string(device) + "_0";
  m.ResourceAddress = std::to_string(device) + "_0";
  return m;
}

void BM_DroppedByHouseMode(benchmark::State& state) {
  Hub hub(static_cast<int>(state.range(0)), "home");
  kora::ExtendedKoraMsg in;
  in.Message.Service = "sensor_presence";
  in.Message.Interface = "evt.presence.report";
  in.Message.Value = true;
  in.Address = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_presence/ad:1_0";
  for (auto _ : state) {
    kora::ExtendedKoraMsg msg = in;
    if (hub.engine->Analyze(msg)) state.SkipWithError("not dropped");
  }
}
BENCHMARK(BM_DroppedByHouseMode)->Arg(50)->Arg(500)->Arg(5000);

void BM_AlarmAnalysed(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  Hub hub(devices, "home");
  // Detected and cleared in turn: every message is a change of state and passes.
  const kora::ExtendedKoraMsg in[2] = {SmokeAlarm(devices, true), SmokeAlarm(devices, false)};
  std::size_t i = 0;
  for (auto _ : state) {
    kora::ExtendedKoraMsg msg = in[i++ & 1];
    if (!hub.engine->Analyze(msg)) state.SkipWithError("not reported");
  }
}
BENCHMARK(BM_AlarmAnalysed)->Arg(50)->Arg(500)->Arg(5000);

// The same alarm through analysis and report building, handed on.
void BM_AlarmReported(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  Hub hub(devices, "home");
  const kora::ExtendedKoraMsg in[2] = {SmokeAlarm(devices, true), SmokeAlarm(devices, false)};
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t before = hub.engine->reports;
    hub.engine->processInboundMsg(in[i++ & 1]);
    if (hub.engine->reports == before) state.SkipWithError("no report");
  }
}
BENCHMARK(BM_AlarmReported)->Arg(50)->Arg(500)->Arg(5000);

// Report building alone: an analysed alarm (event named, its device found by its topic, as the
// analysis hands it over) turned into the report with the device, room and area names, handed
// on.
void BM_ReportBuilt(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  Hub hub(devices, "home");
  kora::ExtendedKoraMsg in = SmokeAlarm(devices, true);
  in.AlarmName = "smoke_detected";
  const notification::ResolvedDevice device = hub.engine->Resolve(in);
  for (auto _ : state) {
    const std::size_t before = hub.engine->reports;
    if (hub.engine->sendNotification(in, device) || hub.engine->reports == before) {
      state.SkipWithError("no report");
    }
  }
}
BENCHMARK(BM_ReportBuilt)->Arg(50)->Arg(500)->Arg(5000);

}  // namespace
