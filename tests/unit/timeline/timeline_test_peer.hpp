#pragma once

// The one door tests and fuzz targets have into the timeline's private handlers: the calls the
// receiving loop, the bus routing and the delivery procedure make, each under its own name.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "korakit/message.hpp"
#include "tesselkit/model/model.hpp"
#include "timeline/timeline.hpp"

namespace timeline {

class TimelineTestPeer {
 public:
  // Hub core and bus hand-overs.
  static void processTessMessage(Timeline& t, const tesselkit::model::TesselMsg& m) {
    t.processTessMessage(m);
  }
  static void processInclusionReport(Timeline& t, const korakit::KoraMessage& m) {
    t.processInclusionReport(m);
  }
  static void processExclusionReport(Timeline& t, const korakit::KoraMessage& m) {
    t.processExclusionReport(m);
  }
  static void processGatewayMessage(Timeline& t, const korakit::KoraMessage& m) {
    t.processGatewayMessage(m);
  }
  static void processAppRequest(Timeline& t, const korakit::KoraMessage& m) {
    t.processAppRequest(m);
  }
  static base::Error cmdTimelineDeleteHandler(Timeline& t, const korakit::KoraMessage& m) {
    return t.cmdTimelineDeleteHandler(m);
  }

  // Writers.
  static void addModeSwitchToDb(Timeline& t, const std::string& uid, const std::string& name,
                                const std::string& mode) {
    t.addModeSwitchToDb(uid, name, mode);
  }
  static void addDeviceEventToDb(Timeline& t, const AdminEvent& e) { t.addDeviceEventToDb(e); }
  static void addRoomEventToDb(Timeline& t, const AdminEvent& e) { t.addRoomEventToDb(e); }
  static void addAlarmToDb(Timeline& t, const korakit::KoraMessage& m) { t.addAlarmToDb(m); }
  static void addCustomMessage(Timeline& t, const korakit::KoraMessage& m) {
    t.addCustomMessage(m);
  }

  // The delivery procedure, which only the handlers use.
  static void deliverAnswer(Timeline& t, const korakit::KoraMessage& m) { t.deliverAnswer(m); }
  static void deliverDeleteError(Timeline& t, const base::Error& e) { t.deliverDeleteError(e); }
  static void deliverFreshReports(Timeline& t, const std::function<korakit::KoraMessage()>& b) {
    t.deliverFreshReports(b);
  }

  // State and helpers.
  static std::size_t reqBufferSize(Timeline& t) {
    std::lock_guard lock(t.reqMutex_);
    return t.reqBuffer_.size();
  }
  static std::string roomName(const tesselkit::model::Msg& m) { return Timeline::roomName(m); }
};

}  // namespace timeline
