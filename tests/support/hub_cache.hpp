#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "devices/hub_view.hpp"
#include "events/catalogue.hpp"
#include "kora/extended_kora_msg.hpp"
#include "korakit/koratype.hpp"
#include "support/notification_engine.hpp"
#include "tesselkit/infrastructure/infrastructure.hpp"

namespace notification_test {

/// The real hub data cache behind the real facade, loaded the way a reload loads it.
class HubCache {
 public:
  HubCache() : client_(devices::NewClient(cache_)) {}

  devices::Client& client() { return *client_; }

  void Load(std::vector<tesselkit::model::Area> areas, std::vector<tesselkit::model::Room> rooms,
            std::vector<tesselkit::model::Device> devices, std::string mode) {
    tesselkit::infrastructure::UpdateEvent e;
    e.TessMsg.Msg.Data.Param.Area = std::move(areas);
    e.TessMsg.Msg.Data.Param.Room = std::move(rooms);
    e.TessMsg.Msg.Data.Param.Device = std::move(devices);
    e.TessMsg.Msg.Data.Param.House.Mode = std::move(mode);
    e.Component = {"area", "room", "device", "house"};
    cache_.ApplyUpdate(e);
  }

  void SetMode(std::string mode) {
    tesselkit::infrastructure::UpdateEvent e;
    e.TessMsg.Msg.Data.Param.House.Mode = std::move(mode);
    e.Component = {"house"};
    cache_.ApplyUpdate(e);
  }

  /// The events the cache remembers for a device.
  std::vector<std::string> Alarms(std::int32_t device_id) const {
    return cache_.GetDeviceById(device_id).Alarms;
  }
  void SetAlarms(std::int32_t device_id, const std::vector<std::string>& alarms) {
    for (const auto& a : alarms) cache_.SetDeviceTempState(device_id, a);
  }

 private:
  tesselkit::infrastructure::Infrastructure cache_;
  std::unique_ptr<devices::Client> client_;
};

// Topics and addresses of the sample house.
inline constexpr const char* kSmokeAlarmTopic =
    "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_smoke/ad:21_0";
inline constexpr const char* kWaterTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_water/ad:33_0";
inline constexpr const char* kThermometerTopic =
    "pt:j1/mt:evt/rt:dev/rn:zb/ad:1/sv:sensor_temp/ad:41_0";
inline constexpr const char* kMotionTopic =
    "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_presence/ad:25_0";

/// Limits of the sample house: critically low 5, low 10, high 30, critically high 40.
inline config::TemperatureThreshold SampleLimits() {
  return {.High = 30, .Low = 10, .CriticalHigh = 40, .CriticalLow = 5, .Hysteresis = 1};
}

/// A house in mode `mode`: a kitchen in the ground floor, a terrace outdoors, and
///  21 smoke sensor (kitchen; topics of "alarm_fire", "alarm_smoke")
///  25 motion sensor (kitchen; topic of "sensor_presence")
///  31, 32 two locks found by their resource addresses "31_0", "32_0"
///  33 water sensor (kitchen; topic of "alarm_water")
///  41 thermometer "41_0" (kitchen), 42 power control unit "42_0" (kitchen),
///  43 thermometer "43_0" (terrace), 44 thermometer "44_0" (no room),
///  45 thermometer not on the bus (kitchen), 46 smoke sensor not on the bus (kitchen);
///  31 also by the topics of its "door_lock", "user_code", "alarm_lock" and "ota" services.
inline void LoadSampleHouse(HubCache& hub, std::string mode = "home") {
  using namespace tesselkit::model;
  std::vector<Area> areas{Area{.ID = 7, .Name = "Ground floor", .Type = "floor", .Props = {}}};
  Room kitchen;
  kitchen.ID = 3;
  kitchen.Client.Name = "Kitchen";
  kitchen.Type = "kitchen";
  kitchen.Area = 7;
  Room terrace;
  terrace.ID = 6;
  terrace.Client.Name = "Terrace";
  terrace.Outside = true;
  auto device = [](std::int32_t id, std::string name, std::int32_t room, std::string addr) {
    Device d;
    d.ID = id;
    d.Client.Name = std::move(name);
    d.Room = room;
    if (!addr.empty()) {
      d.Kora.Address = std::move(addr);
      d.Kora.Group = "ch_0";
    }
    return d;
  };
  Device smoke = device(21, "Smoke sensor", 3, "21");
  smoke.Type.Type = "sensor_smoke";
  smoke.Service["alarm_fire"].Addr = "/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:21_0";
  smoke.Service["alarm_smoke"].Addr = "/rt:dev/rn:zw/ad:1/sv:alarm_smoke/ad:21_0";
  Device motion = device(25, "Motion", 3, "25");
  motion.Service["sensor_presence"].Addr = "/rt:dev/rn:zw/ad:1/sv:sensor_presence/ad:25_0";
  Device water = device(33, "Water sensor", 3, "33");
  water.Service["alarm_water"].Addr = "/rt:dev/rn:zw/ad:1/sv:alarm_water/ad:33_0";
  Device thermometer = device(41, "Thermometer", 3, "41");
  thermometer.Service["sensor_temp"].Addr = "/rt:dev/rn:zb/ad:1/sv:sensor_temp/ad:41_0";
  Device front_lock = device(31, "Front lock", 3, "31");
  for (const char* service : {"door_lock", "user_code", "alarm_lock", "ota"}) {
    front_lock.Service[service].Addr = std::string("/rt:dev/rn:zw/ad:1/sv:") + service + "/ad:31_0";
  }
  Device old_smoke = device(46, "Old smoke sensor", 3, "");
  old_smoke.Type.Type = "sensor_smoke";
  Device unit = device(42, "Power unit", 3, "42");
  unit.Model = "zb - Brun Holding - Power Control Unit";
  hub.Load(std::move(areas), {kitchen, terrace},
           {smoke, motion, front_lock, device(32, "Back lock", 3, "32"), water, thermometer, unit,
            device(43, "Outdoor", 6, "43"), device(44, "Loose", 0, "44"),
            device(45, "Old thermometer", 3, ""), old_smoke},
           std::move(mode));
}

/// A bus message as the bus client hands it over: the topic's parts and the envelope.
inline kora::ExtendedKoraMsg BusMsg(std::string service, std::string type, korakit::Value value,
                                    std::string topic = "", std::string resource_addr = "") {
  kora::ExtendedKoraMsg m;
  m.Message.Service = std::move(service);
  m.Message.Interface = std::move(type);
  m.Message.Value = std::move(value);
  m.Address = std::move(topic);
  m.ResourceAddress = std::move(resource_addr);
  return m;
}

/// A text value; a bare literal would otherwise become a bool.
inline kora::ExtendedKoraMsg BusMsg(std::string service, std::string type, const char* text,
                                    std::string topic = "", std::string resource_addr = "") {
  return BusMsg(std::move(service), std::move(type), korakit::Value(std::string(text)),
                std::move(topic), std::move(resource_addr));
}

/// A message whose object value is kept as the received text, as the bus client hands it over:
/// the analysis reads the text itself.
inline kora::ExtendedKoraMsg ObjectMsg(std::string service, std::string type, std::string json,
                                       std::string topic = "", std::string resource_addr = "") {
  kora::ExtendedKoraMsg m = BusMsg(std::move(service), std::move(type), korakit::Value(),
                                   std::move(topic), std::move(resource_addr));
  m.Message.ValueType = "object";
  m.Message.ValueObj = std::move(json);
  return m;
}

using StrMap = std::map<std::string, std::string>;

/// An engine over the cache with the router's device resolution table, the sample limits,
/// an offline delay of `offline_delay` seconds and the legacy rows `legacy`, reading time from
/// `clock`.
inline std::unique_ptr<TestEngine> NewEngine(HubCache& hub, base::Clock& clock,
                                             std::int32_t offline_delay = 60,
                                             std::vector<config::LegacyEvent> legacy = {}) {
  config::AppConfig config;
  config.OfflineDelay = offline_delay;
  config.LegacyEvents = std::move(legacy);
  config.TempSettings = SampleLimits();
  return std::make_unique<TestEngine>(hub.client(), config, clock);
}

}  // namespace notification_test
