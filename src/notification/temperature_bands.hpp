#pragma once

// Temperature bands: a reading is reported when it moves a device into another band.

#include "base/error.hpp"
#include "config/config.hpp"
#include "devices/hub_view.hpp"
#include "events/catalogue.hpp"
#include "kora/extended_kora_msg.hpp"
#include "korakit/message.hpp"
#include "notification/decision.hpp"
#include "tesselkit/model/model.hpp"

namespace notification {

/// The configured room limits and the band each reading falls into. A device's last band is
/// recorded with its other states in the hub data (so a reload of the hub data forgets it, as
/// it forgets the others), and each reading is compared with it.
///
/// Thread-safety: immutable after construction; `Detect` updates the hub data, which is the
/// engine thread's to change.
class TemperatureBands {
 public:
  explicit TemperatureBands(config::TemperatureThreshold limits) : limits_(limits) {}

  /// What a reading makes of the band.
  struct Edge {
    events::Alarm alarm;
    bool send = false;
    base::Error err;
    Reason why = Reason::kSameBand;  // when not sent
  };

  /// Judges `msg`'s reading `value` for `device` (the empty device when none was found): sets
  /// the message's text value to the reading, records the band on the device, and sends a band
  /// that differs from the last one (a first reading: any band but the normal one). Outdoor
  /// devices and devices in no room are not judged; a reading out of range fails.
  Edge temperatureEdgeDetection(const korakit::Value& value, kora::ExtendedKoraMsg& msg,
                                const tesselkit::model::Device& device, devices::Client& hub) const;

  const config::TemperatureThreshold& Limits() const { return limits_; }

 private:
  events::Alarm temperatureAlarm(double temperature, const tesselkit::model::Device& device) const;

  const config::TemperatureThreshold limits_;
};

}  // namespace notification
