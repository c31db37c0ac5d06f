#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  /// Store work waiting for the database thread. The loop never waits for it: when this is
  /// full the newest work is dropped and counted. The database takes about two thousand points
  /// a second, one per request, so this holds a two-second burst of alarm reports together
  /// with the device messages around them.
  std::size_t dbBacklog = 4096;
  /// Where request ages and arrival times are read; null: the system clock.
  base::Clock* clock = nullptr;
  /// The store's InfluxDB clients; empty: the HTTP client.
  std::unique_ptr<db::ClientFactory> influxClients;
  /// Test seams, empty in production. Each runs first inside the crash guard that covers the
  /// handling of one bus message, or of one hub core message.
  std::function<void(const korakit::KoraMessage&)> onBusMessage;
  std::function<void(const tesselkit::model::TesselMsg&)> onTessMessage;
};

/// The timeline service. The event loop hands it the bus messages it acts on, the
/// notification reports and the hub core messages; it records events in the store, answers
/// timeline queries and puts every answer and error report on each subscriber queue.
///
/// Messages are taken in on the caller's thread (the event loop), one at a time and in order:
/// the hub core capture pairs requests with notifications there, and each event to record is
/// stamped with its time and handed to the database thread without waiting. Everything that
/// talks to the store (writes, a page with its count, a deletion, a reset) runs on that one
/// thread, in the order it was handed over, so a page asked after an event was taken in lists
/// it. A fault in the handling of one bus message is logged and that message alone is lost.
///
/// Thread-safety: `processKoraMessage` and `processTessMessage` are called from one thread.
/// `RegisterMessageSubscriber`, `Stop` and `Settle` may be called from any thread. The hub
/// data cache must outlive the service.
class Timeline {
 public:
  using Subscriber = std::shared_ptr<base::Chan<korakit::KoraMessage>>;

  /// Stops, then waits for the database thread to finish the work handed to it.
  ~Timeline();
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  /// A new outbound queue (16 places); every answer and error report sent from now on is
  /// offered to it.
  Subscriber RegisterMessageSubscriber();

  /// Takes no more work; what was handed to the database thread is still done. Idempotent.
  void Stop();

  /// Waits until the database thread has done everything handed to it before the call; false
  /// when that took longer than `within` or the service is stopped.
  bool Settle(std::chrono::milliseconds within);

  /// Whether a bus message is one the timeline records or answers; the router hands it no
  /// other.
  static bool ActsOn(const korakit::KoraMessage& msg);

  /// Routes one bus message or notification report to its handler. A fault inside is logged
  /// and absorbed.
  void processKoraMessage(korakit::KoraMessage msg);

  /// Captures one hub core message. A fault inside is logged and raised again: it ends the
  /// event loop, and with it the service.
  void processTessMessage(const tesselkit::model::TesselMsg& msg);

  /// Hands a hub core notification to the capture handler its `Action` selects.
  void processNotify(Notify notify);

 private:
  friend std::unique_ptr<Timeline> NewTimelineClient(const config::AppConfig&,
                                                     tesselkit::infrastructure::Infrastructure&,
                                                     TimelineOptions);
  friend class TimelineTestPeer;

  Timeline(tesselkit::infrastructure::Infrastructure& infra, std::unique_ptr<db::Influx> store,
           TimelineOptions options);

  // One piece of store work and the name its fault is logged under.
  struct DbWork {
    const char* origin;
    std::function<void()> run;
  };
  void runDatabase();
  // Hands `run` to the database thread; drops and counts it when the backlog is full.
  void toDatabase(const char* origin, std::function<void()> run);
  // Stamps a point of the "alarm" measurement with the current time and hands its write to the
  // database thread; `then` runs there once the write was tried.
  void record(db::Fields fields, db::Tags tags, std::function<void()> then = {});
  void routeKoraMessage(const korakit::KoraMessage& msg);

  // Outbound delivery: each queue in registration order is given a bounded wait, and a queue
  // that stays full loses only that message.
  void deliverAnswer(const korakit::KoraMessage& answer);
  void deliverDeleteError(const base::Error& err);
  void deliverFreshReports(const std::function<korakit::KoraMessage()>& build);
  void deliver(const std::function<korakit::KoraMessage()>& next, std::chrono::milliseconds wait,
               const std::function<void(const korakit::KoraMessage&)>& on_full);

  // Hub core capture (capture.cpp).
  void captureTessMessage(const tesselkit::model::TesselMsg& msg);
  void modeSwitchDetection(const Notify& notify);
  void deviceAdministration(const Notify& notify);
  void deviceEvent(const Notify& notify);
  void roomAdministration(Notify notify);
  void processShortcutSetAction(const Notify& notify);
  // The display name of the message's first room; empty when it names none.
  static std::string roomName(const tesselkit::model::Msg& msg);
  // The clock seam's wall time, ns since the Unix epoch: buffer keys and notification times.
  std::int64_t nowNanos() const;
  // Handlers walk a copy, since they remove what they paired.
  using CaptureBuffer = std::vector<std::pair<std::int64_t, std::shared_ptr<Request>>>;
  CaptureBuffer copyReqBuffer() const;

  // Event recording (recording.cpp).
  void addModeSwitchToDb(const std::string& userId, const std::string& userFullName,
                         const std::string& mode);
  void addDeviceEventToDb(const AdminEvent& event);
  void addRoomEventToDb(const AdminEvent& event);
  void addAlarmToDb(const korakit::KoraMessage& msg);
  void addCustomMessage(const korakit::KoraMessage& msg);

  // Timeline query and deletion (query.cpp), on the database thread.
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
  // Keyed by the time each request was taken in, ns since the Unix epoch. Only the taking-in
  // thread touches it.
  std::unordered_map<std::int64_t, std::shared_ptr<Request>> reqBuffer_;
  std::once_flag stopOnce_;

  const TimelineOptions options_;
  // Store work dropped since the last line that counted it, and when that line was written.
  std::uint64_t dbDropped_ = 0;
  std::optional<std::chrono::steady_clock::time_point> dbDroppedLogged_;
  base::Chan<DbWork> dbWork_;
  std::jthread dbThread_;
};

/// A new service on the configuration's InfluxDB settings, reading hub data from `infra`. The
/// database and its retention policy are created before it returns; a server that cannot be
/// reached is logged and the service is built all the same.
std::unique_ptr<Timeline> NewTimelineClient(const config::AppConfig& config,
                                            tesselkit::infrastructure::Infrastructure& infra,
                                            TimelineOptions options = {});

}  // namespace timeline
