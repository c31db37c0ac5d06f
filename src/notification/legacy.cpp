#include "notification/legacy.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "korakit/message.hpp"
#include "tesselkit/model/values.hpp"

namespace notification {
namespace {

using tesselkit::model::Json;

// A value and its kind for the synthetic message.
struct Converted {
  std::string valueType;
  korakit::Value value;
};

// Whole part of a number, when it has one an integer can hold.
std::optional<std::int64_t> IntegerPart(const Json& v) {
  const double d = std::trunc(v.get<double>());
  // 2^63 is exact as a double; anything at or beyond it (or below -2^63) does not fit.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// What a changed attribute becomes under a row, or nothing when the row does not apply to the
// value's kind.
std::optional<Converted> Convert(const config::LegacyEvent& row, const Json& v) {
  const std::string& name = row.Name;
  if (name == "smoke" || name == "waterLeakage") {
    if (!v.is_boolean()) return std::nullopt;
    return Converted{"str_map",
                     std::map<std::string, std::string>{
                         {"event", row.Event}, {"status", v.get<bool>() ? "true" : "false"}}};
  }
  if (name == "presence") {
    if (!v.is_boolean()) return std::nullopt;
    return Converted{"bool", v.get<bool>()};
  }
  if (name == "openState") {
    if (v.is_string()) return Converted{"bool", v.get<std::string>() == "open"};
    if (v.is_boolean()) return Converted{"bool", v.get<bool>()};
    return std::nullopt;
  }
  if (name == "temperature") {
    if (!v.is_number()) return std::nullopt;
    return Converted{"float", v.get<double>()};
  }
  if (name == "batteryLevel") {
    // Old devices only know "low" and fine; 9 is below the low-battery limit, 100 far above.
    if (v.is_string())
      return Converted{"int", std::int64_t{v.get<std::string>() == "low" ? 9 : 100}};
    if (!v.is_number()) return std::nullopt;
    auto level = IntegerPart(v);
    if (!level) return std::nullopt;
    return Converted{"int", *level};
  }
  if (name == "batteryPercentage") {
    if (!v.is_number()) return std::nullopt;
    auto level = IntegerPart(v);
    if (!level) return std::nullopt;
    return Converted{"int", *level};
  }
  return std::nullopt;
}

}  // namespace

LegacyConversion convertLegacyMessage(const tesselkit::model::TesselMsg& msg,
                                      const std::vector<config::LegacyEvent>& rows) {
  const auto& devices = msg.Msg.Data.Param.Device;
  if (devices.empty()) {
    return {.Message = {}, .DeviceID = 0, .Found = false, .Err = base::Error::New("no devices")};
  }
  const tesselkit::model::Device& device = devices.front();
  if (device.Changes.empty()) {
    return {.Message = {}, .DeviceID = 0, .Found = false, .Err = base::Error::New("no changes")};
  }
  for (const auto& [attribute, change] : device.Changes) {
    for (const config::LegacyEvent& row : rows) {
      if (row.Name != attribute) continue;
      std::optional<Converted> converted = Convert(row, change.json());
      if (!converted) continue;
      return {.Message = korakit::NewMessage(
                  row.ReportType, row.Service, std::move(converted->valueType),
                  std::move(converted->value), korakit::Props{}, korakit::Tags{}),
              .DeviceID = device.ID,
              .Found = true,
              .Err = {}};
    }
  }
  return {};
}

}  // namespace notification
