#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "support/hub_cache.hpp"

namespace notification_test {

// A building: a stairwell (common area), a flat (residential), the block itself (another kind)
// and a room in no area. Sensors: 7 stairwell, 8 flat, 9 block, 10 the room in no area, 11 in
// no room.
inline void LoadBuilding(HubCache& hub) {
  using namespace tesselkit::model;
  auto sensor = [](std::int32_t id, std::int32_t room_id) {
    Device d;
    d.ID = id;
    d.Client.Name = "Sensor " + std::to_string(id);
    d.Type.Type = "sensor_smoke";
    d.Room = room_id;
    d.Kora.Address = std::to_string(id);
    return d;
  };
  hub.Load({Area{.ID = 10, .Name = "Stairs", .Type = "common", .Props = {}},
            Area{.ID = 11, .Name = "Flat 3", .Type = "residential", .Props = {}},
            Area{.ID = 12, .Name = "Block", .Type = "mdu", .Props = {}}},
           {SampleRoom(20, "Stairwell", "hall", 10), SampleRoom(21, "", "hallway", 11),
            SampleRoom(22, "Cellar", "cellar", 12), SampleRoom(23, "Attic", "attic", 0)},
           {sensor(7, 20), sensor(8, 21), sensor(9, 22), sensor(10, 23), sensor(11, 0)}, "home");
}

}  // namespace notification_test
