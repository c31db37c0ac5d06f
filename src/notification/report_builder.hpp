#pragma once

// Building the notification report and handing it on.

#include <functional>

#include "base/error.hpp"
#include "devices/hub_view.hpp"
#include "kora/extended_kora_msg.hpp"
#include "korakit/message.hpp"
#include "notification/device_resolution.hpp"

namespace notification {

/// Turns an analysed message into its "evt.notification.report": the event with the device, its
/// room and the room's area by name, and the message's properties. The device is the one the
/// analysis resolved; the builder only looks up the room and the area.
///
/// Thread-safety: as the hub data client; `deliver` runs on the calling thread. `hub` must
/// outlive the builder.
class ReportBuilder {
 public:
  using Deliver = std::function<void(korakit::KoraMessage)>;

  /// Reports go to `deliver`; empty: they are dropped.
  ReportBuilder(devices::Client& hub, Deliver deliver);

  /// Builds the report for `msg` about `device` and hands it on. Fails with
  /// `errUnsupportedAlarm` or `errDeviceNotFound`.
  base::Error sendNotification(kora::ExtendedKoraMsg msg, const ResolvedDevice& device) const;

 private:
  devices::Client& hub_;
  const Deliver deliver_;
};

}  // namespace notification
