/*
 * Resolves a bus message to a hub device by choosing a named strategy from a table and running it.
 * The strategies look the device up through the hub client by an identifier or by the message's
 * topic, or return the empty device without a lookup.
 */
#include "devices/device_provider.hpp"

#include <utility>

namespace devices {
namespace {

constexpr std::string_view kDevicePart = "/rt:dev/";

}  // namespace

DeviceProvider::DeviceProvider(std::map<std::string, deviceProviderFunc> strategies)
    : strategies_(std::move(strategies)) {}

tesselkit::model::Device DeviceProvider::Device(const kora::ExtendedKoraMsg& msg) const {
  std::string key = "other";
  // The legacy identifier wins over the service name: LegacyDeviceID 7 with service "grimhound"
  // takes "legacy", and the same message with 0 takes "grimhound". A service without an entry
  // leaves "other".
  if (msg.LegacyDeviceID > 0) {
    key = "legacy";
  } else if (strategies_.count(msg.Message.Service) != 0) {
    key = msg.Message.Service;
  }
  auto it = strategies_.find(key);
  // Calling an empty std::function would throw, so it counts as a missing entry. There is no
  // second try under "other".
  if (it == strategies_.end() || !it->second) return {};
  return it->second(msg);
}

tesselkit::model::Device infraBased::byLegacyDeviceID(const kora::ExtendedKoraMsg& msg) const {
  return client_.GetDeviceById(msg.LegacyDeviceID);
}

tesselkit::model::Device infraBased::byDeviceID(const kora::ExtendedKoraMsg& msg) const {
  return client_.GetDeviceById(msg.DeviceID);
}

tesselkit::model::Device infraBased::getDeviceByTopic(const kora::ExtendedKoraMsg& msg) const {
  const std::string topic = DeviceTopic(msg.Address);
  if (topic.empty()) return {};
  return client_.GetDeviceByTopic(topic);
}

tesselkit::model::Device emptyDevice(const kora::ExtendedKoraMsg&) { return {}; }

std::string DeviceTopic(std::string_view topic) {
  const auto start = topic.find(kDevicePart);
  if (start == std::string_view::npos) return {};
  const std::string_view rest = topic.substr(start + kDevicePart.size());
  return std::string(kDevicePart) + std::string(rest.substr(0, rest.find(kDevicePart)));
}

DeviceProvider NewDeviceProvider(Client& client) {
  // The lambdas capture copies of this local, so they stay valid after the return; each copy still
  // refers to the caller's client.
  infraBased infra(client);
  return DeviceProvider({
      {"legacy", [infra](const kora::ExtendedKoraMsg& m) { return infra.byLegacyDeviceID(m); }},
      {"grimhound", [infra](const kora::ExtendedKoraMsg& m) { return infra.byDeviceID(m); }},
      {"alarm_service", emptyDevice},
      {"clbridge", emptyDevice},
      {"other", [infra](const kora::ExtendedKoraMsg& m) { return infra.getDeviceByTopic(m); }},
  });
}

}  // namespace devices
