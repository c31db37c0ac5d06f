#pragma once

// The notification engine: decides which bus and hub core messages become notification reports
// and delivers each report to its subscribers.

#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/event.hpp"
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

/// The notification engine. The router feeds it bus messages on `InboundMsg` and hub core
/// messages on `InboundTessMsg`; one receive loop analyses them one at a time and offers every
/// notification report ("evt.notification.report") to each subscriber queue, waiting at most
/// 500 ms per queue so that a slow subscriber only loses its own copy.
///
/// Thread-safety: `RegisterSubscriber`, `Stop` and `sendNotification` may be called from any
/// thread (the offline delay sends from a task of its own). `StartReceiving` runs once, on a
/// thread of the caller's, and must have returned before the engine is destroyed. The hub data
/// client and the clock must outlive the engine. Destroying the engine cancels a pending
/// offline report and waits for its thread.
///
/// `analyzeMessage` and `convertLegacyMessage` are virtual only so that tests can stand in for
/// the analysis and the conversion while they exercise the frame around them.
class Notification {
 public:
  using Subscriber = std::shared_ptr<base::Chan<korakit::KoraMessage>>;

  /// An engine over `infraClient` with the configuration's legacy rows, temperature limits and
  /// offline delay; the hub counts as online. The repeat window and the offline delay read
  /// time from `clock`.
  Notification(devices::Client& infraClient, const config::AppConfig& config,
               devices::DeviceProvider deviceProvider, base::Clock& clock = base::SystemClock());
  virtual ~Notification();
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  /// Bus messages from the router. Never closed.
  base::Chan<kora::ExtendedKoraMsg> InboundMsg{16};
  /// Hub core messages from the router. Never closed.
  base::Chan<tesselkit::model::TesselMsg> InboundTessMsg{16};

  /// Temperature limits, read by the temperature handling.
  const config::TemperatureThreshold TempSett;
  /// Hub connectivity and the offline delay.
  ConnTimer ConnStatus;
  /// Guards `TempStateEvents`.
  std::mutex TempStateEventsLock;
  /// Occurrences of events that may repeat after a pause, in insertion order.
  std::vector<DeviceEvents> TempStateEvents;

  /// A new report queue (16 places); every report built from now on is offered to it.
  Subscriber RegisterSubscriber();

  /// Releases `started`, then handles messages until `Stop`; stops the offline delay on the
  /// way out. A fault is logged and raised again: run it on a thread of its own without a
  /// catch, so that the fault ends the process.
  void StartReceiving(std::latch& started);

  /// Ends the receive loop; idempotent.
  void Stop();

  /// Analyses one message and reports it, or hands a hub connectivity event to the delay.
  void processInboundMsg(kora::ExtendedKoraMsg msg);

  /// Builds the report for an analysed message and offers it to every subscriber. Fails with
  /// `errUnsupportedAlarm` or `errDeviceNotFound`; a copy a subscriber did not take in time is
  /// not a failure.
  base::Error sendNotification(kora::ExtendedKoraMsg msg);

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

  void processTessMsg(const tesselkit::model::TesselMsg& msg);
  void onlineOfflineHysteresis(const kora::ExtendedKoraMsg& msg);
  void deliver(const korakit::KoraMessage& report);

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
  bool handleGrimHound(kora::ExtendedKoraMsg& msg);  // grimhound.cpp
  bool grimResidentalFilter(int deviceID, const events::Alarm& alarm) const;
  bool handleOTA(kora::ExtendedKoraMsg& msg);        // ota.cpp
  bool handleDoorLock(kora::ExtendedKoraMsg& msg);   // lock.cpp: ends in the tail
  bool handleUserCode(kora::ExtendedKoraMsg& msg);   // lock.cpp: reported directly
  bool handleAlarmLock(kora::ExtendedKoraMsg& msg);  // lock.cpp: reported directly

  base::Clock& clock_;

  std::mutex outboundMsgLock_;
  std::vector<Subscriber> outboundMsg_;
  devices::Client& infraClient_;
  const std::vector<config::LegacyEvent> legacyEvents_;
  const devices::DeviceProvider deviceProvider_;
  base::Event stopChan_;
  std::once_flag stopOnce_;
};

}  // namespace notification
