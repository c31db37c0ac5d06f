/*
 * Answers hub lookups from three public lists that a test fills in directly. Each call scans the
 * lists as they are and returns copies; no lock guards them, so changing one while another thread
 * reads is a data race.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "devices/hub_view.hpp"

namespace notification_test {

/// Hub data held in plain lists, filled before the engine runs and only read afterwards.
class FakeClient : public devices::Client {
 public:
  std::vector<tesselkit::model::Device> devices;
  std::vector<tesselkit::model::Room> rooms;
  std::vector<tesselkit::model::Area> areas;

  tesselkit::infrastructure::HubData Data() const override {
    tesselkit::infrastructure::HubData d;
    d.Device = devices;
    d.Room = rooms;
    d.Area = areas;
    return d;
  }
  tesselkit::model::Area GetAreaById(std::int32_t id) const override { return ById(areas, id); }
  tesselkit::model::Device GetDeviceById(std::int32_t id) const override {
    return ById(devices, id);
  }
  // Finds nothing whatever `devices` holds, so a test cannot resolve a device by resource address
  // here.
  tesselkit::model::Device GetDeviceByResourceAddr(std::string_view) const override { return {}; }
  tesselkit::model::Device GetDeviceByTopic(std::string_view topic) const override {
    for (const auto& d : devices) {
      for (const auto& [name, service] : d.Service) {
        // The whole strings must match: an `Addr` of "/rt:dev/x" is not found by the topic
        // "pt:j1/rt:dev/x".
        if (service.Addr == topic) return d;
      }
    }
    return {};
  }
  tesselkit::model::Room GetRoomById(std::int32_t id) const override { return ById(rooms, id); }
  // Drops the alarm, so later lookups still show the device as the test listed it.
  void SetDeviceTempState(std::int32_t, const events::Alarm&) override {}

 private:
  template <typename T>
  static T ById(const std::vector<T>& list, std::int32_t id) {
    auto it = std::find_if(list.begin(), list.end(), [id](const T& r) { return r.ID == id; });
    // An unknown id yields a default-constructed record, not an error; of duplicate ids the first
    // listed wins.
    return it == list.end() ? T{} : *it;
  }
};

}  // namespace notification_test
