#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/chan.hpp"
#include "base/clock.hpp"
#include "notification/device_resolution.hpp"
#include "notification/notification.hpp"
#include "support/fake_hub_client.hpp"

namespace notification_test {

/// The engine as the router builds it, and beside it its parts over the same hub data, so that
/// a test can run the analysis alone (`Analyze`: an `Analyzer` of its own, whose repeat memory
/// is not the engine's), the legacy conversion alone, or build a report (`sendNotification`, about
/// the device `ResolveDevice` finds, as the engine does for a message its analysis reports
/// without looking at a device).
/// Reports of the engine and of the builder go to the queues of `CollectReports`.
class TestEngine {
 public:
  using Reports = std::shared_ptr<base::Chan<korakit::KoraMessage>>;

  TestEngine(devices::Client& client, const config::AppConfig& config,
             base::Clock& clock = base::SystemClock())
      : hub_(client),
        legacy_(config.LegacyEvents),
        analyzer_(client, config.TempSettings, clock),
        reports_(client, [this](korakit::KoraMessage report) { Collect(std::move(report)); }),
        engine_(client, config, clock, loop_,
                notification::EngineHooks{
                    [this](korakit::KoraMessage report) { Collect(std::move(report)); },
                    [this](const std::string& topic, const notification::Decision& d) {
                      std::lock_guard lock(mu_);
                      decisions_.emplace_back(topic, d);
                    }}) {}

  /// The engine's decisions so far with their topics, oldest first.
  std::vector<std::pair<std::string, notification::Decision>> Decisions() {
    std::lock_guard lock(mu_);
    return decisions_;
  }

  /// A queue that receives every report made from now on.
  Reports CollectReports() {
    auto queue = std::make_shared<base::Chan<korakit::KoraMessage>>(4096);
    std::lock_guard lock(mu_);
    reports_queues_.push_back(queue);
    return queue;
  }

  void processInboundMsg(kora::ExtendedKoraMsg msg) { engine_.processInboundMsg(std::move(msg)); }
  void processTessMsg(const tesselkit::model::TesselMsg& msg) { engine_.processTessMsg(msg); }
  void StopOfflineDelay() { engine_.StopOfflineDelay(); }
  /// Runs what is due on the engine's loop (the test thread is the loop's): an offline delay
  /// that ran out in simulated time.
  void RunLoop() {
    loop_.restart();
    loop_.poll();
  }

  bool Analyze(kora::ExtendedKoraMsg& msg) { return analyzer_.analyzeMessage(msg); }
  const notification::RepeatFilter& Repeats() const { return analyzer_.Repeats(); }
  notification::LegacyConversion Convert(const tesselkit::model::TesselMsg& msg) const {
    return notification::convertLegacyMessage(msg, legacy_);
  }
  base::Error sendNotification(kora::ExtendedKoraMsg msg) const {
    const notification::ResolvedDevice device = notification::ResolveDevice(hub_, msg);
    return reports_.sendNotification(std::move(msg), device);
  }

 private:
  void Collect(korakit::KoraMessage report) {
    std::lock_guard lock(mu_);
    // A test that lets this many pile up fails on what it expects to find anyway.
    for (auto& queue : reports_queues_) queue->try_send(report);
  }

  std::mutex mu_;
  std::vector<Reports> reports_queues_;
  std::vector<std::pair<std::string, notification::Decision>> decisions_;
  devices::Client& hub_;
  const std::vector<config::LegacyEvent> legacy_;
  notification::Analyzer analyzer_;
  notification::ReportBuilder reports_;
  boost::asio::io_context loop_;
  // Last: its offline delay reports through the members above.
  notification::Notification engine_;
};

/// No wait in these tests should come anywhere near this.
inline constexpr std::chrono::seconds kBound{10};

// A device service topic and the part of it the hub data knows the service by.
inline constexpr const char* kSmokeTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:21_0";
inline constexpr const char* kSmokeServiceAddr = "/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:21_0";

/// A room of the hub data, with its name, type and area.
inline tesselkit::model::Room SampleRoom(std::int32_t id, std::string name, std::string type,
                                         std::int32_t area) {
  tesselkit::model::Room r;
  r.ID = id;
  r.Client.Name = std::move(name);
  r.Type = std::move(type);
  r.Area = area;
  return r;
}

/// A small hub: two areas; a named room in an area, a room without a name or area, a room
/// whose area is gone; devices in each, one in no room and one in a room that is gone.
inline FakeClient SampleHub() {
  using namespace tesselkit::model;
  FakeClient c;
  c.areas = {Area{.ID = 7, .Name = "Ground floor", .Type = "floor", .Props = {}},
             Area{.ID = 8, .Name = "Garden", .Type = "outdoor", .Props = {}}};
  c.rooms = {SampleRoom(3, "Kitchen", "kitchen", 7), SampleRoom(4, "", "bedroom", 0),
             SampleRoom(5, "Hall", "hall", 99)};
  auto device = [](std::int32_t id, std::string name, std::string type, std::int32_t room_id) {
    Device d;
    d.ID = id;
    d.Client.Name = std::move(name);
    d.Type.Type = std::move(type);
    d.Room = room_id;
    return d;
  };
  c.devices = {device(21, "Smoke sensor", "sensor_smoke", 3), device(22, "Bed lamp", "light", 4),
               device(23, "Outdoor siren", "siren", 0), device(24, "Old lock", "door_lock", 42),
               device(25, "Hall motion", "sensor_presence", 5)};
  c.devices[0].Service["alarm_fire"].Addr = kSmokeServiceAddr;
  return c;
}

/// An analysed message as the analysis leaves it.
inline kora::ExtendedKoraMsg Analysed(std::string service, std::string alarm, int legacy_device = 0,
                                      std::string topic = "") {
  kora::ExtendedKoraMsg m;
  m.Message.Service = std::move(service);
  m.Message.Interface = "evt.alarm.report";
  m.AlarmName = std::move(alarm);
  m.LegacyDeviceID = legacy_device;
  m.Address = std::move(topic);
  return m;
}

/// The engine over `client` with the router's device resolution table.
inline std::unique_ptr<TestEngine> NewEngine(FakeClient& client) {
  config::AppConfig config;
  config.OfflineDelay = 60;
  return std::make_unique<TestEngine>(client, config);
}

}  // namespace notification_test
