#pragma once

// The one door tests and fuzz targets have into the timeline's private handlers: the calls the
// receiving loop, the bus routing and the delivery procedure make, each under its own name.

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include "base/error.hpp"
#include "korakit/message.hpp"
#include "tesselkit/model/model.hpp"
#include "timeline/timeline.hpp"

namespace timeline {

class TimelineTestPeer {
 public:
  // Waits until the database thread has done what the call before handed it, so that the
  // caller sees the store as the call left it.
  static void Settled(Timeline& t) {
    if (!t.Settle(std::chrono::seconds(10))) throw std::runtime_error("timeline did not settle");
  }

  // Hub core and bus hand-overs, each returning once its store work is done.
  static void processTessMessage(Timeline& t, const tesselkit::model::TesselMsg& m) {
    t.captureTessMessage(m);
    Settled(t);
  }
  static void processInclusionReport(Timeline& t, const korakit::KoraMessage& m) {
    t.processInclusionReport(m);
    Settled(t);
  }
  static void processExclusionReport(Timeline& t, const korakit::KoraMessage& m) {
    t.processExclusionReport(m);
    Settled(t);
  }
  static void processGatewayMessage(Timeline& t, const korakit::KoraMessage& m) {
    t.processGatewayMessage(m);
    Settled(t);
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
    Settled(t);
  }
  static void addDeviceEventToDb(Timeline& t, const AdminEvent& e) {
    t.addDeviceEventToDb(e);
    Settled(t);
  }
  static void addRoomEventToDb(Timeline& t, const AdminEvent& e) {
    t.addRoomEventToDb(e);
    Settled(t);
  }
  static void addAlarmToDb(Timeline& t, const korakit::KoraMessage& m) {
    t.addAlarmToDb(m);
    Settled(t);
  }
  static void addCustomMessage(Timeline& t, const korakit::KoraMessage& m) {
    t.addCustomMessage(m);
    Settled(t);
  }

  // The delivery procedure, which only the handlers use.
  static void deliverAnswer(Timeline& t, const korakit::KoraMessage& m) { t.deliverAnswer(m); }
  static void deliverDeleteError(Timeline& t, const base::Error& e) { t.deliverDeleteError(e); }
  static void deliverFreshReports(Timeline& t, const std::function<korakit::KoraMessage()>& b) {
    t.deliverFreshReports(b);
  }

  // State and helpers.
  static std::size_t reqBufferSize(Timeline& t) { return t.reqBuffer_.size(); }
  static std::string roomName(const tesselkit::model::Msg& m) { return Timeline::roomName(m); }
};

}  // namespace timeline
