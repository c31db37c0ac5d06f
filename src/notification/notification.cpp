#include "notification/notification.hpp"

#include <utility>

#include "logging/logger.hpp"

namespace notification {

Notification::Notification(devices::Client& infraClient, const config::AppConfig& config,
                           base::Clock& clock, boost::asio::io_context& loop, EngineHooks hooks)
    : hub_(infraClient),
      legacyEvents_(config.LegacyEvents),
      analyzer_(infraClient, config.TempSettings, clock),
      reports_(infraClient, std::move(hooks.report)),
      decided_(std::move(hooks.decided)),
      offline_(config.OfflineDelay, clock, loop) {}

// The delayed offline report sends through this engine: it must be cancelled before the
// members it uses go away.
Notification::~Notification() { offline_.Stop(); }

void Notification::StopOfflineDelay() { offline_.Stop(); }

void Notification::processTessMsg(const tesselkit::model::TesselMsg& msg) {
  // Only devices that are not on the bus need their hub core changes turned into bus reports;
  // a KORA device reports for itself.
  const tesselkit::model::Data& data = msg.Msg.Data;
  if (data.Component != "device") return;
  const auto& devices = data.Param.Device;
  if (devices.empty() || !devices.front().Kora.Address.empty()) return;

  LegacyConversion converted = convertLegacyMessage(msg, legacyEvents_);
  if (!converted.Found || converted.Err) return;
  kora::ExtendedKoraMsg legacy;
  legacy.Message = std::move(converted.Message);
  legacy.LegacyDeviceID = converted.DeviceID;
  processInboundMsg(std::move(legacy));
}

void Notification::processInboundMsg(kora::ExtendedKoraMsg msg) {
  std::string topic;
  const Decision decision = handle(std::move(msg), topic);
  if (logging::Enabled(logging::Level::kTrace)) {
    logging::Tracef("[not] %s -> %s", topic, decision.Text());
  }
  if (decided_) decided_(topic, decision);
}

Decision Notification::handle(kora::ExtendedKoraMsg&& msg, std::string& topic) {
  // A hub core message is named by its device as it came in (the analysis may change that);
  // a bus message's topic is taken as late as it can be: a dropped message gives its own, and
  // only one that is reported, which the report then takes, needs a copy.
  const bool fromHubCore = msg.Address.empty();
  if (fromHubCore) topic = "hubcore:" + std::to_string(msg.LegacyDeviceID);
  Analyzer::Verdict verdict = analyzer_.Analyze(msg);
  if (!verdict.report) {
    if (!fromHubCore) topic = std::move(msg.Address);
    return std::move(verdict.dropped);
  }
  if (!fromHubCore) topic = msg.Address;
  // The device the analysis found is the one the report names; only messages the analysis
  // reports without looking at their device are resolved here.
  ResolvedDevice device = verdict.device ? std::move(*verdict.device) : ResolveDevice(hub_, msg);
  if (msg.AlarmName == "hub_offline" || msg.AlarmName == "hub_online") {
    const events::Alarm alarm = msg.AlarmName;
    return offline_.onlineOfflineHysteresis(alarm, [this, msg, device = std::move(device)] {
      return reports_.sendNotification(msg, device);
    });
  }
  const events::Alarm alarm = msg.AlarmName;
  base::Error err = reports_.sendNotification(std::move(msg), device);
  if (err) logging::Errorf("sendNotification err: %v", err);
  return SendDecision(err, alarm, verdict.dropped);
}

}  // namespace notification
