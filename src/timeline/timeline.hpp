#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/chan.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/event.hpp"
#include "config/config.hpp"
#include "events/catalogue.hpp"
#include "korakit/message.hpp"
#include "tesselkit/infrastructure/infrastructure.hpp"
#include "tesselkit/model/model.hpp"
#include "timeline/db/influx.hpp"
#include "timeline/db/influx_client.hpp"

namespace timeline {

/// One buffered hub core request, waiting for the notification that says it happened.
struct Request {
  tesselkit::model::DataRequest Data;  // the typed data of the request message
  tesselkit::model::UserInfo User;     // who sent it
  bool Renamed = false;                // its rename event has been recorded
  bool Moved = false;                  // its move event has been recorded
};

/// A hub core notification on its way to the capture handler its `Action` selects.
struct Notify {
  tesselkit::model::Msg Data;  // the message, copied
  std::int64_t Time = 0;       // taken in at, ns since the Unix epoch; 0 for shortcut requests
  events::Alarm Action;        // the event name; empty for a device value change
};

/// A change of the house mode: who switched it (possibly nobody) and to what.
struct ModeSwitchEvent {
  tesselkit::model::UserInfo User;
  std::string SetTo;
};

/// An administrative or device event on its way to the store.
struct AdminEvent {
  tesselkit::model::UserInfo User;  // who caused it; empty when nobody did
  std::string Type;                 // device type, room type, "shortcut" or a comm technology
  std::string DeviceName;
  std::string RoomName;
  std::int64_t DeviceId = 0;  // 0 when the device is not identified
  std::string Val;            // the event's value as text
  events::Alarm Action;       // a catalogue name
};

// Text forms for "%v" in the recording's log lines: the field values in braces.
void go_text(std::string& out, const ModeSwitchEvent& e, bool plus);
std::string go_type_name(const ModeSwitchEvent&);
void go_text(std::string& out, const AdminEvent& e, bool plus);
std::string go_type_name(const AdminEvent&);

/// What production takes from the defaults; tests replace the store's clients and use the
/// hooks to inject faults and watch the handling.
struct TimelineOptions {
  /// Threads that handle bus messages.
  std::size_t busWorkers = 4;
  /// Bus messages waiting for a free worker; while this is full the receiving loop waits, and
  /// with it the router, which holds up notification reports. The database takes about two
  /// thousand points a second, one per request, so this holds a burst of 2,000 alarm reports
  /// together with the 2,000 device messages they came from.
  std::size_t busBacklog = 4096;
  /// Where request ages and arrival times are read; null: the system clock.
  base::Clock* clock = nullptr;
  /// The store's InfluxDB clients; empty: the HTTP client.
  std::unique_ptr<db::ClientFactory> influxClients;
  /// Test seams, empty in production. Each runs first inside the crash guard that covers the
  /// handling of one bus message, or the receiving loop's handling of one hub core message.
  std::function<void(const korakit::KoraMessage&)> onBusMessage;
  std::function<void(const tesselkit::model::TesselMsg&)> onTessMessage;
};

/// The timeline service. The router feeds it bus messages and notification reports on
/// `InboundKoraMsg` and hub core messages on `InboundTessMsg`; it records events in the store,
/// answers timeline queries and puts every answer and error report on each subscriber queue.
///
/// Hub core messages are handled one at a time, in arrival order, on the receiving loop's
/// thread. Bus messages are handled concurrently on a small pool of worker threads, each on
/// its own copy; a fault in one of them is logged and that message alone is lost.
///
/// Thread-safety: `RegisterMessageSubscriber`, `Stop`, `processKoraMessage` and
/// `processNotify` may be called from any thread. `StartReceiving` runs once, on a thread of
/// the caller's, and must have returned before the service is destroyed. The service owns its
/// queues, the request buffer and the store; the hub data cache must outlive it.
class Timeline {
 public:
  using Subscriber = std::shared_ptr<base::Chan<korakit::KoraMessage>>;

  ~Timeline();
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  /// Bus messages and notification reports from the router. Never closed.
  base::Chan<korakit::KoraMessage> InboundKoraMsg{16};
  /// Hub core messages from the router. Never closed.
  base::Chan<tesselkit::model::TesselMsg> InboundTessMsg{16};

  /// A new outbound queue (16 places); every answer and error report sent from now on is
  /// offered to it.
  Subscriber RegisterMessageSubscriber();

  /// Releases `started`, then receives until `Stop`; bus messages still queued or being
  /// handled are finished before it returns. A fault in the loop or in the hub core capture is
  /// logged and raised again: run it on a thread of its own without a catch, so that the fault
  /// ends the process.
  void StartReceiving(std::latch& started);

  /// Ends the receiving loop; idempotent.
  void Stop();

  /// Whether a bus message is one the timeline records or answers; the router hands it no
  /// other.
  static bool ActsOn(const korakit::KoraMessage& msg);

  /// Routes one bus message to its handler. A fault inside is logged and absorbed.
  void processKoraMessage(korakit::KoraMessage msg);

  /// Hands a hub core notification to the capture handler its `Action` selects.
  void processNotify(Notify notify);

 private:
  friend std::unique_ptr<Timeline> NewTimelineClient(const config::AppConfig&,
                                                     tesselkit::infrastructure::Infrastructure&,
                                                     TimelineOptions);
  friend class TimelineTestPeer;

  Timeline(tesselkit::infrastructure::Infrastructure& infra, std::unique_ptr<db::Influx> store,
           TimelineOptions options);

  void receive();
  void handleBusMessages();
  void joinBusWorkers();
  void routeKoraMessage(const korakit::KoraMessage& msg);

  // Outbound delivery: each queue in registration order is given a bounded wait, and a queue
  // that stays full loses only that message.
  void deliverAnswer(const korakit::KoraMessage& answer);
  void deliverDeleteError(const base::Error& err);
  void deliverFreshReports(const std::function<korakit::KoraMessage()>& build);
  void deliver(const std::function<korakit::KoraMessage()>& next, std::chrono::milliseconds wait,
               const std::function<void(const korakit::KoraMessage&)>& on_full);

  // Hub core capture (capture.cpp).
  void processTessMessage(const tesselkit::model::TesselMsg& msg);
  void modeSwitchDetection(const Notify& notify);
  void deviceAdministration(const Notify& notify);
  void deviceEvent(const Notify& notify);
  void roomAdministration(Notify notify);
  void processShortcutSetAction(const Notify& notify);
  // The display name of the message's first room; empty when it names none.
  static std::string roomName(const tesselkit::model::Msg& msg);
  // The clock seam's wall time, ns since the Unix epoch: buffer keys and notification times.
  std::int64_t nowNanos() const;
  // Handlers walk a copy so the lock is not held across the store writes.
  using CaptureBuffer = std::vector<std::pair<std::int64_t, std::shared_ptr<Request>>>;
  CaptureBuffer copyReqBuffer();
  void removeRequest(std::int64_t key);

  // Event recording (recording.cpp).
  void addModeSwitchToDb(const std::string& userId, const std::string& userFullName,
                         const std::string& mode);
  void addDeviceEventToDb(const AdminEvent& event);
  void addRoomEventToDb(const AdminEvent& event);
  void addAlarmToDb(const korakit::KoraMessage& msg);
  void addCustomMessage(const korakit::KoraMessage& msg);

  // Timeline query and deletion (query.cpp).
  void processAppRequest(const korakit::KoraMessage& msg);
  base::Error cmdTimelineDeleteHandler(const korakit::KoraMessage& msg);

  // Inclusion, exclusion and factory reset (inclusion.cpp).
  void processInclusionReport(const korakit::KoraMessage& msg);
  void processExclusionReport(const korakit::KoraMessage& msg);
  void processGatewayMessage(const korakit::KoraMessage& msg);

  tesselkit::infrastructure::Infrastructure& infraClient_;
  const std::unique_ptr<db::Influx> db_;
  std::vector<Subscriber> outboundMsg_;
  std::mutex outboundMsgLock_;
  // Keyed by the time each request was taken in, ns since the Unix epoch.
  std::unordered_map<std::int64_t, std::shared_ptr<Request>> reqBuffer_;
  std::mutex reqMutex_;
  base::Event stopChan_;
  std::once_flag stopOnce_;

  const TimelineOptions options_;
  base::Chan<korakit::KoraMessage> busWork_;
  std::vector<std::jthread> busWorkers_;
};

/// A new service on the configuration's InfluxDB settings, reading hub data from `infra`. The
/// database and its retention policy are created before it returns; a server that cannot be
/// reached is logged and the service is built all the same.
std::unique_ptr<Timeline> NewTimelineClient(const config::AppConfig& config,
                                            tesselkit::infrastructure::Infrastructure& infra,
                                            TimelineOptions options = {});

}  // namespace timeline
