#pragma once

// What a handler of the analysis works with.

#include <optional>
#include <string>
#include <utility>

#include "devices/hub_view.hpp"
#include "kora/extended_kora_msg.hpp"
#include "notification/decision.hpp"
#include "notification/device_resolution.hpp"
#include "notification/repeat_filter.hpp"
#include "notification/temperature_bands.hpp"

namespace notification {

/// One message on its way through the analysis, and the engine's parts a handler may use. The
/// handlers name the message's event in place; the device is resolved on first use and then
/// kept, so the report that follows reuses it.
///
/// Lives for one message on the engine's thread; the references must outlive it.
class Context {
 public:
  Context(kora::ExtendedKoraMsg& message, devices::Client& hubView, RepeatFilter& repeatFilter,
          const TemperatureBands& temperatureBands)
      : msg(message), hub(hubView), repeats(repeatFilter), bands(temperatureBands) {}

  kora::ExtendedKoraMsg& msg;
  devices::Client& hub;
  RepeatFilter& repeats;
  const TemperatureBands& bands;

  /// The message's device, looked up the first time it is asked for. Handlers ask only once
  /// the message carries everything that identifies it.
  const ResolvedDevice& Device() {
    if (!device_) device_ = ResolveDevice(hub, msg);
    return *device_;
  }
  /// The device if some handler resolved it.
  const std::optional<ResolvedDevice>& Resolved() const { return device_; }

  /// Ends the handling: the message is not reported, for `reason`. Returns false, so that a
  /// handler can `return ctx.Drop(...)`.
  bool Drop(Reason reason, std::string detail = {}) {
    decision_ = Decision{reason, std::move(detail)};
    return false;
  }
  /// Why the message was dropped; "not handled" while no handler said.
  const Decision& Dropped() const { return decision_; }

 private:
  std::optional<ResolvedDevice> device_;
  Decision decision_;
};

}  // namespace notification
