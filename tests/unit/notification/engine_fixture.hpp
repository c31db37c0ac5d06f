#pragma once

#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/event.hpp"

#include "devices/device_provider.hpp"
#include "notification/notification.hpp"
#include "unit/notification/fake_client.hpp"

namespace notification_test {

/// The engine with the analysis and the legacy conversion replaced by the test's own, so that
/// the frame around them can be driven. Set the functions before the receive loop starts.
class ScriptedNotification : public notification::Notification {
 public:
  using Notification::Notification;

  std::function<bool(kora::ExtendedKoraMsg&)> analyze;
  std::function<notification::LegacyConversion(const tesselkit::model::TesselMsg&)> convert;

  /// The engine's own analysis, whatever `analyze` holds.
  bool Analyze(kora::ExtendedKoraMsg& msg) { return Notification::analyzeMessage(msg); }
  /// The engine's own legacy conversion, whatever `convert` holds.
  notification::LegacyConversion Convert(const tesselkit::model::TesselMsg& msg) {
    return Notification::convertLegacyMessage(msg);
  }

 protected:
  bool analyzeMessage(kora::ExtendedKoraMsg& msg) override {
    return analyze ? analyze(msg) : Notification::analyzeMessage(msg);
  }
  notification::LegacyConversion convertLegacyMessage(
      const tesselkit::model::TesselMsg& msg) override {
    return convert ? convert(msg) : Notification::convertLegacyMessage(msg);
  }
};

/// No wait in these tests should come anywhere near this.
inline constexpr std::chrono::seconds kBound{10};

/// Runs the receive loop on a thread of its own; stops it and waits for it at the end.
class Running {
 public:
  explicit Running(notification::Notification& engine)
      : engine_(engine), thread_([this] {
          engine_.StartReceiving(started_);
          done_.Set();
        }) {
    started_.wait();
  }
  ~Running() {
    engine_.Stop();
    thread_.join();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  /// True when the loop ended within the bound after `Stop`.
  bool StopAndWait() {
    engine_.Stop();
    return done_.WaitFor(kBound);
  }

 private:
  notification::Notification& engine_;
  std::latch started_{1};
  base::Event done_;
  std::thread thread_;
};

// A device service topic and the part of it the hub data knows the service by.
inline constexpr const char* kSmokeTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:21_0";
inline constexpr const char* kSmokeServiceAddr = "/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:21_0";

/// A small hub: two areas; a named room in an area, a room without a name or area, a room
/// whose area is gone; devices in each, one in no room and one in a room that is gone.
inline FakeClient SampleHub() {
  using namespace tesselkit::model;
  FakeClient c;
  c.areas = {Area{.ID = 7, .Name = "Ground floor", .Type = "floor", .Props = {}},
             Area{.ID = 8, .Name = "Garden", .Type = "outdoor", .Props = {}}};
  auto room = [](std::int32_t id, std::string name, std::string type, std::int32_t area) {
    Room r;
    r.ID = id;
    r.Client.Name = std::move(name);
    r.Type = std::move(type);
    r.Area = area;
    return r;
  };
  c.rooms = {room(3, "Kitchen", "kitchen", 7), room(4, "", "bedroom", 0),
             room(5, "Hall", "hall", 99)};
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
inline std::unique_ptr<ScriptedNotification> NewEngine(FakeClient& client) {
  config::AppConfig config;
  config.OfflineDelay = 60;
  return std::make_unique<ScriptedNotification>(client, config, devices::NewDeviceProvider(client));
}

}  // namespace notification_test
