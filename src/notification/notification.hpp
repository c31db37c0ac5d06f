#pragma once

// The notification engine: decides which bus and hub core messages become notification reports
// and delivers each report to its subscribers.

#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "config/config.hpp"
#include "devices/hub_view.hpp"
#include "kora/extended_kora_msg.hpp"
#include "korakit/message.hpp"
#include "notification/analysis.hpp"
#include "notification/conn_timer.hpp"
#include "notification/decision.hpp"
#include "notification/errors.hpp"
#include "notification/legacy.hpp"
#include "notification/offline_delay.hpp"
#include "notification/report_builder.hpp"
#include "tesselkit/model/model.hpp"

namespace notification {

/// Where the engine's reports go.
struct EngineHooks {
  /// Receives every notification report ("evt.notification.report"), on the engine's loop.
  std::function<void(korakit::KoraMessage)> report;
  /// Receives what became of each message `processInboundMsg` took (after its report, if
  /// any, went out), with the message's topic ("hubcore:<device id>" for a hub core change).
  std::function<void(const std::string& topic, const Decision& decision)> decided;
};

/// The notification engine. The router calls it with each bus and hub core message, one at a
/// time on the service's event loop; the engine analyses the message and hands every report
/// it builds to `EngineHooks::report` before the call returns (an offline report later, from
/// the offline delay's timer on the same loop). The road of one message: `Analyzer` (handler
/// families, repeat filter, temperature bands; the device resolved once), then `ReportBuilder`
/// with that device, or the `OfflineDelay` for the hub's own connectivity.
///
/// Thread-safety: everything belongs to the loop's thread; nothing the engine owns is locked.
/// The hub data client, the clock and the loop must outlive the engine. Destroying the engine
/// cancels a pending offline report.
class Notification {
 public:
  /// An engine over `infraClient` with the configuration's legacy rows, temperature limits and
  /// offline delay; the hub counts as online. The repeat window and the offline delay read
  /// time from `clock`. Each message's device is resolved once (`ResolveDevice`).
  Notification(devices::Client& infraClient, const config::AppConfig& config, base::Clock& clock,
               boost::asio::io_context& loop, EngineHooks hooks);
  ~Notification();
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  /// Analyses one message and reports it, or hands a hub connectivity event to the delay; the
  /// decision goes to `EngineHooks::decided` and, at trace level, to the log.
  void processInboundMsg(kora::ExtendedKoraMsg msg);

  /// Turns a hub core change of a device that is not on the bus into the bus message it would
  /// have sent, and handles that.
  void processTessMsg(const tesselkit::model::TesselMsg& msg);

  /// Cancels a pending offline report; the service calls it when it stops.
  void StopOfflineDelay();

 private:
  // The engine's answer for one message.
  /// `topic` gets the message's topic ("hubcore:<id>" for a hub core message), for the decision.
  Decision handle(kora::ExtendedKoraMsg&& msg, std::string& topic);

  devices::Client& hub_;
  const std::vector<config::LegacyEvent> legacyEvents_;
  Analyzer analyzer_;
  ReportBuilder reports_;
  std::function<void(const std::string&, const Decision&)> decided_;
  // Last: its delay reports through the members above, so it goes first.
  OfflineDelay offline_;
};

}  // namespace notification
