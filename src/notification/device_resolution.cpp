#include "notification/device_resolution.hpp"

#include <string>
#include <string_view>

#include "devices/hub_view.hpp"

namespace notification {
namespace {

// Services that speak for the whole hub: their reports name no device, whatever the topic says.
bool HubWide(const kora::ExtendedKoraMsg& msg) {
  return msg.Message.Service == "alarm_service" || msg.Message.Service == "clbridge";
}

// The topic lookup's answer for a device found by another key: the topic's service belongs to
// it. Hub data holds each service topic once, so this is the device the topic names.
bool CarriesTopic(const tesselkit::model::Device& device, const kora::ExtendedKoraMsg& msg) {
  const std::string_view topic = devices::DeviceTopic(msg.Address);
  if (topic.empty()) return false;
  for (const auto& [name, service] : device.Service) {
    if (service.Addr == topic) return true;
  }
  return false;
}

}  // namespace

ResolvedDevice ResolveDevice(const devices::Client& hub, const kora::ExtendedKoraMsg& msg) {
  // A device that is not on the bus has no resource address; its converted reports name it by
  // its hub identifier instead, and an empty address must not pick some other device.
  if (msg.LegacyDeviceID > 0) return {hub.GetDeviceById(msg.LegacyDeviceID), true};
  if (msg.Message.Service == "grimhound") return {hub.GetDeviceById(msg.DeviceID), true};

  ResolvedDevice out;
  if (msg.Message.Service == "sensor_temp") {
    // A reading names its sensor by the service address; the topic only decides the report.
    out.device = hub.GetDeviceByResourceAddr(msg.ResourceAddress);
    out.reportable = CarriesTopic(out.device, msg);
  } else if (msg.DeviceID > 0) {
    out.device = hub.GetDeviceById(msg.DeviceID);
    out.reportable = CarriesTopic(out.device, msg);
  } else if (msg.Address.find("/rt:dev/") != std::string::npos) {
    out.device = hub.GetDeviceByTopic(devices::DeviceTopic(msg.Address));
    out.reportable = true;
  } else {
    out.device = hub.GetDeviceByResourceAddr(msg.ResourceAddress);
  }
  if (HubWide(msg)) out.reportable = false;
  return out;
}

}  // namespace notification
