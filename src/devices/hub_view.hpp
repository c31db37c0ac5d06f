#pragma once

// The notification engine's narrow view of the hub data cache.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "events/catalogue.hpp"
#include "tesselkit/infrastructure/infrastructure.hpp"
#include "tesselkit/model/model.hpp"

namespace devices {

/// Reads and updates the hub data cache; every operation forwards to the cache's operation of
/// the same name, so lookups return copies and the empty record (identifier 0) when nothing
/// matches. Used on the service's event loop only, which owns the cache; implementations need
/// no lock.
class Client {
 public:
  virtual ~Client() = default;

  virtual tesselkit::infrastructure::HubData Data() const = 0;
  /// The house mode, as `Data().State` holds it. Implementations over the real cache read it
  /// alone; the default copies the snapshot, which is all a test double needs.
  virtual std::string HouseMode() const { return Data().State; }
  virtual tesselkit::model::Area GetAreaById(std::int32_t id) const = 0;
  virtual tesselkit::model::Device GetDeviceById(std::int32_t id) const = 0;
  /// `addr` is a service address as a bus topic ends with it ("5_2").
  virtual tesselkit::model::Device GetDeviceByResourceAddr(std::string_view addr) const = 0;
  /// `topic` is a service topic from its "/rt:dev/" part on.
  virtual tesselkit::model::Device GetDeviceByTopic(std::string_view topic) const = 0;
  virtual tesselkit::model::Room GetRoomById(std::int32_t id) const = 0;
  virtual void SetDeviceTempState(std::int32_t device_id, const events::Alarm& alarm) = 0;
};

/// The facade over `infra`, which must outlive it (the hub core client owns the cache).
std::unique_ptr<Client> NewClient(tesselkit::infrastructure::Infrastructure& infra);

/// The service topic `GetDeviceByTopic` compares with a device service's "addr": "/rt:dev/"
/// and what follows it in `topic` up to the next "/rt:dev/"; empty when there is none. A part of
/// `topic`, which must outlive it.
std::string_view DeviceTopic(std::string_view topic);

}  // namespace devices
