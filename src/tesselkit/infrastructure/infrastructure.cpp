/*
 * Holds the service's working copy of the hub data and answers lookups by walking its lists from
 * the front. A reload swaps in whole lists, one component after another, while alarms recorded
 * through SetDeviceTempState are carried from the old device list to the new one by ID. Because
 * results are copies, a caller can keep one across a reload but won't see later changes in it.
 */
#include "tesselkit/infrastructure/infrastructure.hpp"

#include "logging/logger.hpp"

namespace tesselkit::infrastructure {
namespace {

// A search for 0 returns a record with ID 0 whether or not the list holds one, so 0 can't serve as
// a real identifier here.
template <typename T>
T FirstById(const std::vector<T>& items, std::int32_t id) {
  for (const T& item : items) {
    if (item.ID == id) return item;
  }
  return T{};
}

// The group with its first "ch" replaced by the address: the service address a bus topic ends
// with.
std::string ResourceAddr(const model::Kora& kora) {
  std::string out = kora.Group;
  // A group without "ch" is returned unchanged; the address then plays no part in the match.
  if (auto pos = out.find("ch"); pos != std::string::npos) out.replace(pos, 2, kora.Address);
  return out;
}

}  // namespace

Infrastructure::Infrastructure() = default;

Infrastructure::~Infrastructure() = default;

void Infrastructure::ApplyUpdate(const UpdateEvent& event) {
  const model::Param& param = event.TessMsg.Msg.Data.Param;
  bool mode_changed = false;
  std::string state;
  std::size_t areas = 0, rooms = 0, devices = 0, things = 0, shortcuts = 0;
  {
    for (const std::string& component : event.Component) {
      // "hub" fills no list here; without this skip it would reach the last branch and end the
      // update.
      if (component == "hub") continue;
      if (component == "area") {
        // Lists are replaced, not merged: an item absent from the answer disappears, and an empty
        // list clears the cached one.
        data_.Area = param.Area;
      } else if (component == "room") {
        data_.Room = param.Room;
      } else if (component == "thing") {
        data_.Thing = param.Thing;
      } else if (component == "shortcut") {
        data_.Shortcut = param.Shortcut;
      } else if (component == "device") {
        // The remembered events belong to the device, not to the reload that replaced it.
        std::vector<model::Device> next = param.Device;
        // Devices are paired by ID, first match only. A device missing from the new list loses its
        // alarms with its old record.
        for (model::Device& device : next) {
          for (const model::Device& old : data_.Device) {
            if (old.ID == device.ID) {
              device.Alarms = old.Alarms;
              break;
            }
          }
        }
        // Must follow the loop above, which still reads the old list.
        data_.Device = std::move(next);
      } else if (component == "house") {
        const std::string& mode = param.House.Mode;
        // An empty mode keeps the last known one, and a repeated mode doesn't count as a change.
        if (!mode.empty() && mode != data_.State) {
          data_.State = mode;
          mode_changed = true;
        }
      } else {
        // Components already handled stay applied; those after the unsupported one are not
        // reached.
        logging::Infof("[infra] Unsupported component %s", component);
        return;
      }
    }
    state = data_.State;
    areas = data_.Area.size();
    rooms = data_.Room.size();
    devices = data_.Device.size();
    things = data_.Thing.size();
    shortcuts = data_.Shortcut.size();
  }
  // Only a mode change is logged at info level; other reloads stay at debug.
  logging::Logf(mode_changed ? logging::Level::kInfo : logging::Level::kDebug,
                "[infra] %v updated mode=%s %d/%d/%d/%d/%d", event.Component, state, areas, rooms,
                devices, things, shortcuts);
}

void Infrastructure::UpdateSiteId(const std::string& site_id) {
  logging::Infof("[infra] Site ID is updated to %s", site_id);
  data_.SiteId = site_id;
}

HubData Infrastructure::Data() const { return data_; }

std::string Infrastructure::HouseMode() const { return data_.State; }

model::Device Infrastructure::GetDeviceById(std::int32_t id) const {
  return FirstById(data_.Device, id);
}

model::Room Infrastructure::GetRoomById(std::int32_t id) const { return FirstById(data_.Room, id); }

model::Area Infrastructure::GetAreaById(std::int32_t id) const { return FirstById(data_.Area, id); }

model::Shortcut Infrastructure::GetShortcutById(std::int32_t id) const {
  return FirstById(data_.Shortcut, id);
}

model::Device Infrastructure::GetDeviceByResourceAddr(std::string_view addr) const {
  // A device with an empty Group yields an empty address, which would otherwise match.
  if (addr.empty()) return model::Device{};
  for (const model::Device& device : data_.Device) {
    if (ResourceAddr(device.Kora) == addr) return device;
  }
  return model::Device{};
}

model::Device Infrastructure::GetDeviceByTopic(std::string_view topic) const {
  for (const model::Device& device : data_.Device) {
    for (const auto& [name, service] : device.Service) {
      if (service.Addr == topic) return device;
    }
  }
  return model::Device{};
}

void Infrastructure::SetDeviceTempState(std::int32_t device_id, const events::Alarm& alarm) {
  for (model::Device& device : data_.Device) {
    if (device.ID != device_id) continue;
    const std::string& type = events::LookupEvent(alarm).Type;
    for (events::Alarm& remembered : device.Alarms) {
      // Compares the catalogue type, not the alarm itself, so a newer alarm of that type
      // overwrites the older one in place.
      if (events::LookupEvent(remembered).Type == type) {
        remembered = alarm;
        return;
      }
    }
    device.Alarms.push_back(alarm);
    return;
  }
}

void go_text(std::string& out, const HubData& v, bool plus) {
  gofmt::StructWriter(out, plus)
      .Field("SiteId", v.SiteId)
      .Field("Room", v.Room)
      .Field("Area", v.Area)
      .Field("Device", v.Device)
      .Field("Thing", v.Thing)
      .Field("Shortcut", v.Shortcut)
      .Field("State", v.State)
      .Done();
}

std::string go_type_name(const HubData&) { return "infrastructure.HubData"; }

}  // namespace tesselkit::infrastructure
