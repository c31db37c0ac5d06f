#pragma once

#include <cstdint>
#include <string>

#include "base/clock.hpp"
#include "events/catalogue.hpp"
#include "tesselkit/infrastructure/infrastructure.hpp"
#include "tesselkit/model/model.hpp"
#include "timeline/recorder.hpp"
#include "timeline/request_buffer.hpp"

namespace timeline {

/// A hub core notification on its way to the capture handler its `Action` selects.
struct Notify {
  tesselkit::model::Msg Data;  // the message, copied
  std::int64_t Time = 0;       // taken in at, ns since the Unix epoch; 0 for shortcut requests
  events::Alarm Action;        // the event name; empty for a device value change
};

/// The hub core capture: the hub core tells who asked for a change in a "request" and that it
/// happened in a later "notify"; requests wait in the buffer until the notification that answers
/// them arrives, and each pairing becomes one event for the recorder.
///
/// Thread-safety: called from the one thread that takes hub core messages in. The hub data
/// cache, the recorder and the clock must outlive it.
class Capture {
 public:
  Capture(tesselkit::infrastructure::Infrastructure& infra, Recorder& recorder, base::Clock& clock)
      : infra_(infra), recorder_(recorder), clock_(clock) {}

  /// Buffers a request, records an event that needs no pairing, or hands a notification on.
  void captureTessMessage(const tesselkit::model::TesselMsg& msg);

  /// The requests still waiting for their notifications.
  const RequestBuffer& Requests() const { return requests_; }

  /// The display name of the message's first room; empty when it names none.
  static std::string roomName(const tesselkit::model::Msg& msg);

 private:
  // Hands a notification to the handler its `Action` selects.
  void processNotify(Notify notify);
  void modeSwitchDetection(const Notify& notify);
  void deviceAdministration(const Notify& notify);
  void deviceEvent(const Notify& notify);
  void roomAdministration(Notify notify);
  void processShortcutSetAction(const Notify& notify);
  // The clock's wall time, ns since the Unix epoch: buffer keys and notification times.
  std::int64_t nowNanos() const;

  tesselkit::infrastructure::Infrastructure& infra_;
  Recorder& recorder_;
  base::Clock& clock_;
  RequestBuffer requests_;
};

}  // namespace timeline
