/*
 * Decides which temperature band a reading falls into and whether that band is news for the
 * device. temperatureEdgeDetection turns away devices that are not judged, has getTempValue
 * convert the reading and write its text into the message, and then checks the range. Only after
 * that does temperatureAlarm choose the band, which is stored through the hub and compared with
 * the one found among the device's alarms.
 */
#include "notification/temperature_bands.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/gofmt.hpp"
#include "logging/logger.hpp"

namespace notification {
namespace {

using events::Alarm;

// This unit measures its own electronics, which run far hotter than any room; its limits are
// fixed and the configured room limits do not apply.
constexpr const char* kPowerControlUnit = "zb - Brun Holding - Power Control Unit";
constexpr double kPowerControlUnitMax = 300;
constexpr double kPowerControlUnitCriticalHigh = 280;
constexpr double kPowerControlUnitHigh = 310;
constexpr double kDefaultMax = 120;
// Both ends of the range are exclusive: -40 is refused and -39.9 accepted, just as 120 is refused
// and 119.9 accepted under the default maximum.
constexpr double kMin = -40;
// Not a temperature: below the plausible range, so an unreadable value is refused as one.
constexpr double kUnreadable = -128;

// One digit after the point, correctly rounded with ties to even (21.25 reads "21.2").
std::string OneDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

double getTempValue(const korakit::Value& value, kora::ExtendedKoraMsg& msg) {
  double temperature = kUnreadable;
  if (const double* f = std::get_if<double>(&value)) {
    temperature = *f;
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) {
    temperature = static_cast<double>(*i);
  } else if (const int* n = std::get_if<int>(&value)) {
    temperature = *n;
  } else if (const std::uint64_t* u = std::get_if<std::uint64_t>(&value)) {
    temperature = static_cast<double>(*u);
  } else {
    // `temperature` keeps kUnreadable here, so the message text becomes "-128.0" and the caller's
    // range check fails the reading.
    logging::Errorf("Temperature value is not integer nor float");
  }
  msg.Value = OneDecimal(temperature);
  return temperature;
}

}  // namespace

TemperatureBands::Edge TemperatureBands::temperatureEdgeDetection(
    const korakit::Value& value, kora::ExtendedKoraMsg& msg, const tesselkit::model::Device& device,
    devices::Client& hub) const {
  const double max = device.Model == kPowerControlUnit ? kPowerControlUnitMax : kDefaultMax;

  // Outdoor readings follow the weather, and a device in no room has no room limits.
  if (device.Room == 0) return {.alarm = {}, .send = false, .err = {}, .why = Reason::kNoRoom};
  if (hub.GetRoomById(device.Room).Outside) {
    return {.alarm = {}, .send = false, .err = {}, .why = Reason::kOutdoor};
  }

  const double temperature = getTempValue(value, msg);
  if (temperature <= kMin || temperature >= max) {
    return {.alarm = {},
            .send = false,
            .err = base::Error::New("Temperature value is out of range: " + msg.Value),
            .why = Reason::kOutOfRange};
  }

  // A copy, taken before SetDeviceTempState records the new band; read afterwards, the new band
  // could end up being compared with itself.
  std::optional<Alarm> previous;
  for (const Alarm& known : device.Alarms) {
    if (events::LookupEvent(known).Type == "temperature") {
      previous = known;
      break;
    }
  }
  Alarm band = temperatureAlarm(temperature, device);
  // Recorded even when nothing is sent: a normal first reading is remembered quietly, and a later
  // high one then counts as a change.
  hub.SetDeviceTempState(device.ID, band);

  const bool send = previous ? band != *previous : band != "normal_temperature";
  return {.alarm = std::move(band),
          .send = send,
          .err = {},
          .why = previous ? Reason::kSameBand : Reason::kFirstReading};
}

Alarm TemperatureBands::temperatureAlarm(double temperature,
                                         const tesselkit::model::Device& device) const {
  double high = limits_.High;
  double critical_high = limits_.CriticalHigh;
  if (device.Model == kPowerControlUnit) {
    high = kPowerControlUnitHigh;
    critical_high = kPowerControlUnitCriticalHigh;
  }
  // The limits are inclusive, and each critical limit is tested before its ordinary one. With Low
  // at 15 and CriticalLow at 5, a reading of 5 meets both conditions and must come out as
  // critical; in the reverse order it would be reported as merely low.
  if (temperature <= limits_.CriticalLow) {
    logging::Infof("[not] CriticalLowTemperature=%v devID=%d", temperature, device.ID);
    return "critical_low_temperature";
  }
  if (temperature <= limits_.Low) {
    logging::Infof("[not] LowTemperature=%v devID=%d", temperature, device.ID);
    return "low_temperature";
  }
  if (temperature >= critical_high) {
    logging::Infof("[not] CriticalHighTemperature=%v devID=%d", temperature, device.ID);
    return "critical_high_temperature";
  }
  if (temperature >= high) {
    logging::Infof("[not] HighTemperature=%v devID=%d", temperature, device.ID);
    return "high_temperature";
  }
  logging::Debugf("[not] NormalTemperature=%v devID=%d", temperature, device.ID);
  return "normal_temperature";
}

}  // namespace notification
