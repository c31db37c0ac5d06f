#pragma once

// The notification engine: decides which bus and hub core messages become notification reports
// and delivers each report to its subscribers.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "devices/device_provider.hpp"
#include "devices/hub_view.hpp"
#include "events/catalogue.hpp"
#include "kora/extended_kora_msg.hpp"
#include "korakit/message.hpp"
#include "notification/conn_timer.hpp"
#include "notification/device_events.hpp"
#include "tesselkit/model/model.hpp"

namespace notification {

// Sentinels, compared by identity (`Error::Is`).
/// A handler chose to drop the message without a word.
extern const base::Error errIgnore;
/// The analysis let a message through without naming its event.
extern const base::Error errUnsupportedAlarm;
/// The message cannot be tied to a device, and its event needs one.
extern const base::Error errDeviceNotFound;

/// What the legacy conversion makes of a hub core device message: a bus message as if the
/// device had sent it, and the device it is about. `Found` is false when nothing converts.
struct LegacyConversion {
  korakit::KoraMessage Message;
  int DeviceID = 0;
  bool Found = false;
  base::Error Err;
};

/// Where the engine's reports go and how the offline delay gets back onto the caller's thread.
struct EngineHooks {
  /// Receives every notification report ("evt.notification.report"), on the thread that
  /// handed the engine its message or ran the posted delay.
  std::function<void(korakit::KoraMessage)> report;
  /// Runs a task on the thread that feeds the engine; used by the offline delay when it
  /// expires, so that its report and the online report that may cancel it are decided on one
  /// thread. Empty: the task runs at once on the delay's own thread.
  ConnTimer::Post post;
};

/// The notification engine. The router calls it with each bus and hub core message, one at a
/// time on its own thread; the engine analyses the message and hands every report it builds
/// to `EngineHooks::report` before the call returns (an offline report later, through
/// `EngineHooks::post`).
///
/// Thread-safety: one thread calls `processInboundMsg` and `processTessMsg` and runs the posted
/// delays. The hub data client and the clock must outlive the engine. Destroying the engine
/// cancels a pending offline report and waits for its thread.
///
/// `analyzeMessage` and `convertLegacyMessage` are virtual only so that tests can stand in for
/// the analysis and the conversion while they exercise the frame around them.
class Notification {
 public:
  /// An engine over `infraClient` with the configuration's legacy rows, temperature limits and
  /// offline delay; the hub counts as online. The repeat window and the offline delay read
  /// time from `clock`.
  Notification(devices::Client& infraClient, const config::AppConfig& config,
               devices::DeviceProvider deviceProvider, base::Clock& clock, EngineHooks hooks);
  virtual ~Notification();
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  /// Temperature limits, read by the temperature handling.
  const config::TemperatureThreshold TempSett;
  /// Hub connectivity and the offline delay.
  ConnTimer ConnStatus;
  /// Guards `TempStateEvents`.
  std::mutex TempStateEventsLock;
  /// Occurrences of events that may repeat after a pause, in insertion order.
  std::vector<DeviceEvents> TempStateEvents;

  /// Analyses one message and reports it, or hands a hub connectivity event to the delay.
  void processInboundMsg(kora::ExtendedKoraMsg msg);

  /// Turns a hub core change of a device that is not on the bus into the bus message it would
  /// have sent, and handles that.
  void processTessMsg(const tesselkit::model::TesselMsg& msg);

  /// Builds the report for an analysed message and hands it on. Fails with
  /// `errUnsupportedAlarm` or `errDeviceNotFound`.
  base::Error sendNotification(kora::ExtendedKoraMsg msg);

  /// Cancels a pending offline report; the service calls it when it stops.
  void StopOfflineDelay();

 protected:
  /// Names the message's event in place; true when it is to be reported.
  virtual bool analyzeMessage(kora::ExtendedKoraMsg& msg);
  /// Turns a hub core device change into the bus message the device would have sent.
  virtual LegacyConversion convertLegacyMessage(const tesselkit::model::TesselMsg& msg);

 private:
  /// What the temperature handling makes of a reading.
  struct TempEdge {
    events::Alarm alarm;
    bool send = false;
    base::Error err;
  };

  void onlineOfflineHysteresis(const kora::ExtendedKoraMsg& msg);

  // Message analysis (analysis.cpp).
  bool houseModeGateOpen(const kora::ExtendedKoraMsg& msg) const;
  bool analysisTail(kora::ExtendedKoraMsg& msg, bool verdict);

  // Alarm reports (alarm.cpp).
  base::Error handleAlarm(kora::ExtendedKoraMsg& msg) const;

  // Repeat suppression (repeat.cpp). `isStateNew` and the two list functions run with
  // `TempStateEventsLock` held.
  bool isStateNew(const events::Alarm& alarm, const std::vector<events::Alarm>& current,
                  const std::string& address);
  std::pair<std::vector<DeviceEvents>, bool> allowSameStateEvent(std::vector<DeviceEvents> list,
                                                                 const events::Alarm& alarm,
                                                                 const std::string& state,
                                                                 const std::string& address) const;
  std::vector<DeviceEvents> addMonitoredEvents(std::vector<DeviceEvents> list,
                                               const events::Alarm& alarm, const std::string& state,
                                               const std::string& address) const;
  bool isInitialAllowed(const events::Alarm& alarm,
                        const std::vector<events::Alarm>& current) const;

  // Temperature bands (temperature.cpp).
  TempEdge temperatureEdgeDetection(const korakit::Value& value, kora::ExtendedKoraMsg& msg);
  events::Alarm temperatureAlarm(double temperature, const tesselkit::model::Device& device) const;
  double getTempValue(const korakit::Value& value, kora::ExtendedKoraMsg& msg) const;

  // Handler families of their own files; each names the event in place and returns its verdict.
  bool handleGrimHound(kora::ExtendedKoraMsg& msg);  // smoke_watchdog.cpp
  bool grimResidentalFilter(int deviceID, const events::Alarm& alarm) const;
  bool handleOTA(kora::ExtendedKoraMsg& msg);        // ota.cpp
  bool handleDoorLock(kora::ExtendedKoraMsg& msg);   // lock.cpp: ends in the tail
  bool handleUserCode(kora::ExtendedKoraMsg& msg);   // lock.cpp: reported directly
  bool handleAlarmLock(kora::ExtendedKoraMsg& msg);  // lock.cpp: reported directly

  base::Clock& clock_;
  const EngineHooks hooks_;

  devices::Client& infraClient_;
  const std::vector<config::LegacyEvent> legacyEvents_;
  const devices::DeviceProvider deviceProvider_;
};

}  // namespace notification
