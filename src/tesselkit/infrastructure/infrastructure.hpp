#pragma once

// The service's copy of the hub data: house mode, rooms, areas, devices, things, shortcuts and
// the site identifier, fed by hub core reloads and site identifiers, read through lookups that
// return copies.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "events/catalogue.hpp"
#include "tesselkit/model/model.hpp"

namespace tesselkit::infrastructure {

/// A snapshot of the hub data.
struct HubData {
  std::string SiteId;  // empty until the first site identifier arrives
  std::vector<model::Room> Room;
  std::vector<model::Area> Area;
  std::vector<model::Device> Device;  // each with the Alarms the cache remembers for it
  std::vector<model::Thing> Thing;
  std::vector<model::Shortcut> Shortcut;
  std::string State;  // the house mode, as last reported in the "house" component
  friend bool operator==(const HubData&, const HubData&) = default;
};

/// One reload result: the hub core's answer to a "get" request, its `Param` already decoded,
/// and the components to take from it, applied in this order.
struct UpdateEvent {
  model::TesselMsg TessMsg;
  std::vector<std::string> Component;
};

/// The hub data cache. It belongs to the service's event loop: reloads, site identifiers and
/// every lookup are calls on the loop's thread, so none needs a lock and a reload is never
/// seen half applied. Lookups hand out copies. Not copyable.
class Infrastructure {
 public:
  Infrastructure();
  ~Infrastructure();
  Infrastructure(const Infrastructure&) = delete;
  Infrastructure& operator=(const Infrastructure&) = delete;

  /// Applies one reload at once.
  void ApplyUpdate(const UpdateEvent& event);
  /// Stores a site identifier.
  void UpdateSiteId(const std::string& site_id);

  /// A copy of the whole snapshot.
  HubData Data() const;
  /// The house mode alone (`HubData::State`): what a per-message check needs, without copying
  /// the snapshot.
  std::string HouseMode() const;

  // Lookups: the first match in list order, or the empty record (identifier 0).
  model::Device GetDeviceById(std::int32_t id) const;
  model::Room GetRoomById(std::int32_t id) const;
  model::Area GetAreaById(std::int32_t id) const;
  model::Shortcut GetShortcutById(std::int32_t id) const;
  /// The device whose `Kora.Group`, with its first "ch" replaced by `Kora.Address`, equals
  /// `addr` (group "ch_2" at address 5 is found under "5_2"). An empty `addr` finds no device:
  /// messages without an address must not be tied to a device that has none.
  model::Device GetDeviceByResourceAddr(std::string_view addr) const;
  /// The device with a service whose `Addr` equals `topic` (from its "/rt:dev/" part on).
  model::Device GetDeviceByTopic(std::string_view topic) const;

  /// Records `alarm` as the device's latest event of its catalogue type: it replaces the first
  /// remembered event of the same type, or is appended. Nothing happens for an unknown device.
  void SetDeviceTempState(std::int32_t device_id, const events::Alarm& alarm);

 private:
  HubData data_;
};

void go_text(std::string& out, const HubData& v, bool plus);
std::string go_type_name(const HubData&);

}  // namespace tesselkit::infrastructure
