#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "events/catalogue.hpp"
#include "korakit/message.hpp"
#include "tesselkit/model/model.hpp"
#include "timeline/db/influx.hpp"
#include "timeline/db/influx_client.hpp"
#include "timeline/db_worker.hpp"

namespace timeline {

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

/// Turns events into points of the "alarm" measurement, each with its catalogue row's
/// identifier and severity. A point is stamped when its event is taken in, on the caller's
/// thread, and its write is handed to the database thread without waiting; what is wrong with
/// an event is logged there and then, and nothing is stored for it.
///
/// Thread-safety: called from the one thread that takes events in.
class Recorder {
 public:
  /// `store` and `worker` must outlive the recorder.
  Recorder(db::Influx& store, DbWorker& worker) : store_(store), worker_(worker) {}

  void addModeSwitchToDb(const std::string& userId, const std::string& userFullName,
                         const std::string& mode);
  void addDeviceEventToDb(const AdminEvent& event);
  void addRoomEventToDb(const AdminEvent& event);
  /// A notification report of the service's own engine ("amber_kite").
  void addAlarmToDb(const korakit::KoraMessage& msg);
  /// A custom message from an app ("cmd.timeline.set").
  void addCustomMessage(const korakit::KoraMessage& msg);

 private:
  // Stamps a point of the "alarm" measurement with the current time and hands it to the
  // database thread; `then` runs there once the server has it.
  void record(db::Fields fields, db::Tags tags, std::function<void()> then = {});

  db::Influx& store_;
  DbWorker& worker_;
};

}  // namespace timeline
