#pragma once

// Finding the hub device an analysed message is about: one rule set, looked up once per message
// and shared by the analysis (repeat suppression, temperature bands, the watchdog's area filter)
// and the report.

#include "devices/hub_view.hpp"
#include "kora/extended_kora_msg.hpp"
#include "tesselkit/model/model.hpp"

namespace notification {

/// The device a message is about, and whether its report may name it. Some messages are judged
/// against a device their report must not name: hub-wide services, and devices found only by a
/// resource address that no device service topic backs up.
struct ResolvedDevice {
  tesselkit::model::Device device;  // the empty device (identifier 0) when none matches
  bool reportable = false;

  /// What the report names: the device, or the empty device.
  const tesselkit::model::Device& Reported() const {
    static const tesselkit::model::Device kNone{};
    return reportable ? device : kNone;
  }
};

/// One lookup in `hub`, by the first rule that applies:
///  1. a legacy device identifier;
///  2. the smoke watchdog: the device identifier its finding names (whatever its value);
///  3. a temperature reading: the resource address;
///  4. a device identifier;
///  5. the message's device service topic ("/rt:dev/" in its topic);
///  6. the resource address.
/// The report names the device found by 1, 2 and 5, except for the hub-wide services
/// "alarm_service" and "clbridge"; found by 3 or 4, only when the device also carries the
/// message's service topic; never when found by 6.
ResolvedDevice ResolveDevice(const devices::Client& hub, const kora::ExtendedKoraMsg& msg);

}  // namespace notification
