#include "notification/notification.hpp"

#include <optional>
#include <utility>

#include "logging/logger.hpp"

namespace notification {

const base::Error errIgnore = base::Error::New("ignore");
const base::Error errUnsupportedAlarm =
    base::Error::New("DISCARDING the message, no event name, unsupported alarm");
const base::Error errDeviceNotFound = base::Error::New("device was not found");

Notification::Notification(devices::Client& infraClient, const config::AppConfig& config,
                           devices::DeviceProvider deviceProvider, base::Clock& clock,
                           EngineHooks hooks)
    : TempSett(config.TempSettings),
      ConnStatus(config.OfflineDelay, clock, hooks.post),
      clock_(clock),
      hooks_(std::move(hooks)),
      infraClient_(infraClient),
      legacyEvents_(config.LegacyEvents),
      deviceProvider_(std::move(deviceProvider)) {}

// The delayed offline report sends through this engine: its thread must end before the members
// it uses go away.
Notification::~Notification() { ConnStatus.StopTimer(); }

void Notification::StopOfflineDelay() { ConnStatus.StopTimer(); }

void Notification::processTessMsg(const tesselkit::model::TesselMsg& msg) {
  // Only devices that are not on the bus need their hub core changes turned into bus reports;
  // a KORA device reports for itself.
  const tesselkit::model::Data& data = msg.Msg.Data;
  if (data.Component != "device") return;
  const auto& devices = data.Param.Device;
  if (devices.empty() || !devices.front().Kora.Address.empty()) return;

  LegacyConversion converted = convertLegacyMessage(msg);
  if (!converted.Found || converted.Err) return;
  kora::ExtendedKoraMsg legacy;
  legacy.Message = std::move(converted.Message);
  legacy.LegacyDeviceID = converted.DeviceID;
  processInboundMsg(std::move(legacy));
}

void Notification::processInboundMsg(kora::ExtendedKoraMsg msg) {
  if (!analyzeMessage(msg)) return;
  if (msg.AlarmName == "hub_offline" || msg.AlarmName == "hub_online") {
    onlineOfflineHysteresis(msg);
    return;
  }
  if (base::Error err = sendNotification(std::move(msg))) {
    logging::Errorf("sendNotification err: %v", err);
  }
}

}  // namespace notification
