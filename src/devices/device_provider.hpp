#pragma once

// Finding the hub device a bus message is about.

#include <functional>
#include <map>
#include <string>

#include "devices/hub_view.hpp"
#include "kora/extended_kora_msg.hpp"
#include "tesselkit/model/model.hpp"

namespace devices {

/// One way to find a message's device.
using deviceProviderFunc = std::function<tesselkit::model::Device(const kora::ExtendedKoraMsg&)>;

/// Picks a strategy for a message: "legacy" when it carries a legacy device identifier,
/// otherwise the one registered under its service name, otherwise "other". Filled once and
/// only read afterwards, so it may be used from any thread.
class DeviceProvider {
 public:
  explicit DeviceProvider(std::map<std::string, deviceProviderFunc> strategies);

  /// The message's device, or the empty device (identifier 0); also when the chosen key has
  /// no strategy.
  tesselkit::model::Device Device(const kora::ExtendedKoraMsg& msg) const;

 private:
  std::map<std::string, deviceProviderFunc> strategies_;
};

/// The strategies that look the device up in the hub data. Holds a reference to the client,
/// which must outlive it and every strategy bound to it.
class infraBased {
 public:
  explicit infraBased(Client& client) : client_(client) {}

  tesselkit::model::Device byLegacyDeviceID(const kora::ExtendedKoraMsg& msg) const;
  tesselkit::model::Device byDeviceID(const kora::ExtendedKoraMsg& msg) const;
  /// By the service topic: the message's topic from its first "/rt:dev/" up to the next one
  /// (or the end); a topic without "/rt:dev/" finds nothing.
  tesselkit::model::Device getDeviceByTopic(const kora::ExtendedKoraMsg& msg) const;

 private:
  Client& client_;
};

/// The empty device, whatever the message.
tesselkit::model::Device emptyDevice(const kora::ExtendedKoraMsg& msg);

/// The service topic `GetDeviceByTopic` compares with a device service's "addr": "/rt:dev/"
/// and what follows it in `topic` up to the next "/rt:dev/"; empty when there is none.
std::string DeviceTopic(std::string_view topic);

/// The table the event router registers: "legacy", "grimhound", "alarm_service", "clbridge"
/// and "other", over `client`, which must outlive the provider.
DeviceProvider NewDeviceProvider(Client& client);

}  // namespace devices
