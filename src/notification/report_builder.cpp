#include "notification/report_builder.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "logging/logger.hpp"
#include "notification/errors.hpp"

namespace notification {
namespace {

// Identifiers travel as text; 0 means "none", which apps expect as "".
std::string IdText(std::int32_t id) { return id == 0 ? std::string() : std::to_string(id); }

// Events that stand for the whole hub, not for one of its devices.
bool NeedsNoDevice(const kora::ExtendedKoraMsg& msg) {
  const std::string& service = msg.Message.Service;
  if (service == "clbridge") return true;
  return service == "alarm_service" &&
         (msg.AlarmName == "fire_escalated" || msg.AlarmName == "fire_deescalated");
}

}  // namespace

ReportBuilder::ReportBuilder(devices::Client& hub, Deliver deliver)
    : hub_(hub), deliver_(std::move(deliver)) {}

base::Error ReportBuilder::sendNotification(kora::ExtendedKoraMsg msg,
                                            const ResolvedDevice& resolved) const {
  const tesselkit::model::Device& device = resolved.Reported();
  if (msg.AlarmName.empty()) return errUnsupportedAlarm;
  if (device.ID == 0 && !NeedsNoDevice(msg)) {
    logging::Warnf("[not] No sent devID=%d srv=%s alarm=%s", device.ID, msg.Message.Service,
                   msg.AlarmName);
    return errDeviceNotFound;
  }

  tesselkit::model::Room room;
  std::string roomName;
  if (device.Room != 0) {
    room = hub_.GetRoomById(device.Room);
    // Rooms the user never named still have a type ("kitchen"), which reads better than nothing.
    roomName = room.Client.Name.empty() ? room.Type : room.Client.Name;
  }
  tesselkit::model::Area area;
  if (room.Area != 0) area = hub_.GetAreaById(room.Area);

  // Built member by member: a braced list would copy every text once more.
  std::map<std::string, std::string> value;
  value.emplace("EventName", msg.AlarmName);
  value.emplace("RoomId", IdText(room.ID));
  value.emplace("RoomName", std::move(roomName));
  value.emplace("DeviceId", IdText(device.ID));
  value.emplace("DeviceName", device.Client.Name);
  value.emplace("DeviceType", device.Type.Type);
  value.emplace("AreaId", IdText(area.ID));
  value.emplace("AreaName", std::move(area.Name));
  value.emplace("AreaType", std::move(area.Type));
  value.emplace("MessageContent", std::move(msg.Value));
  korakit::KoraMessage report =
      korakit::NewMessage("evt.notification.report", "amber_kite", "str_map", std::move(value),
                          std::move(msg.Message.Properties), std::nullopt);
  if (deliver_) deliver_(std::move(report));
  return {};
}

}  // namespace notification
