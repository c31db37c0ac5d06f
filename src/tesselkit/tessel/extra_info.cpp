/*
 * Attaches what the cache holds about the target to a room, shortcut or device request before the
 * message is handed on. Rooms and shortcuts are looked up by the Id in the message's Request part,
 * devices by the one in its Data part.
 */
#include <cmath>
#include <limits>
#include <optional>

#include "tesselkit/tessel/tessel.hpp"

namespace tesselkit::tessel {
namespace {

// The identifier a JSON number stands for, cut to an integer; nothing when it does not fit.
std::optional<std::int32_t> NumericId(const model::Any& id) {
  // Truncation goes toward zero, so 7.9 gives 7 and -0.5 gives 0. The range is tested on the
  // double, because casting a value outside it is undefined.
  if (!id.IsNumber()) return std::nullopt;
  const double v = std::trunc(id.json().get<double>());
  if (!std::isfinite(v) || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

}  // namespace

void addExtraInfo(model::TesselMsg& msg, const infrastructure::Infrastructure& infra) {
  model::Msg& m = msg.Msg;
  if (m.Type != "request") return;
  const std::string& component = m.Data.Component;
  const std::string& cmd = m.Data.Cmd;
  model::DataRequest& request = m.Request;

  if (component == "room" && (cmd == "delete" || cmd == "set")) {
    request.Param.Room.push_back(infra.GetRoomById(request.Id));
  } else if (component == "shortcut" && cmd == "set") {
    request.Param.Shortcut.push_back(infra.GetShortcutById(request.Id));
  } else if (component == "device" && (cmd == "delete" || cmd == "edit" || cmd == "set")) {
    if (!m.Data.Id.IsNumber()) return;
    // Param is assigned before the pushes below; replacing it afterwards would discard the
    // appended device and room.
    request.Param = m.Data.Param;
    request.Component = model::Any(model::Json(component));
    request.Cmd = cmd;
    // An identifier beyond the integer range names no device.
    const std::optional<std::int32_t> id = NumericId(m.Data.Id);
    request.Param.Device.push_back(id ? infra.GetDeviceById(*id) : model::Device{});
    request.Param.Room.push_back(infra.GetRoomById(request.Param.Device.front().Room));
  }
}

}  // namespace tesselkit::tessel
