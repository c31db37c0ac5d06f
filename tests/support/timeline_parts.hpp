#pragma once

// The timeline's parts on the store's fake clients, wired together the way the service wires
// them, without the service's bus routing and crash guards around them. Each hand-over that
// gives the database thread work returns once that work is done, so the caller sees the store
// as the call left it.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "korakit/message.hpp"
#include "support/fake_influx_client.hpp"
#include "tesselkit/infrastructure/infrastructure.hpp"
#include "tesselkit/model/model.hpp"
#include "timeline/capture.hpp"
#include "timeline/db/influx.hpp"
#include "timeline/db_worker.hpp"
#include "timeline/inclusion.hpp"
#include "timeline/outbound.hpp"
#include "timeline/query.hpp"
#include "timeline/recorder.hpp"

namespace timeline {

class TimelineParts {
 public:
  TimelineParts(std::shared_ptr<db::fakes::FakeServer> server, base::Clock& clock,
                tesselkit::infrastructure::Infrastructure& infra,
                config::InfluxDbSettings settings = {"http://127.0.0.1:8086", "timeline", "", ""})
      : store_(std::move(settings), std::make_unique<db::fakes::FakeClientFactory>(server)),
        recorder_(store_, worker_),
        capture_(infra, recorder_, clock),
        query_(store_, worker_, outbound_, clock),
        inclusion_(infra, recorder_, store_, worker_, outbound_) {}

  // The work handed over refers to the parts: it is done before they go.
  ~TimelineParts() {
    worker_.Close();
    worker_.Join();
  }
  TimelineParts(const TimelineParts&) = delete;
  TimelineParts& operator=(const TimelineParts&) = delete;

  void Settled() {
    if (!worker_.Settle(std::chrono::seconds(10))) {
      throw std::runtime_error("timeline did not settle");
    }
  }

  void SetAnswerSink(Outbound::Sink sink) { outbound_.SetSink(std::move(sink)); }

  // Hub core capture.
  void processTessMessage(const tesselkit::model::TesselMsg& m) {
    capture_.captureTessMessage(m);
    Settled();
  }
  std::size_t reqBufferSize() const { return capture_.Requests().Size(); }

  // Inclusion, exclusion and factory reset.
  void processInclusionReport(const korakit::KoraMessage& m) {
    inclusion_.processInclusionReport(m);
    Settled();
  }
  void processExclusionReport(const korakit::KoraMessage& m) {
    inclusion_.processExclusionReport(m);
    Settled();
  }
  void processGatewayMessage(const korakit::KoraMessage& m) {
    inclusion_.processGatewayMessage(m);
    Settled();
  }

  // Queries, on the caller's thread.
  void processAppRequest(const korakit::KoraMessage& m) { query_.processAppRequest(m); }
  base::Error cmdTimelineDeleteHandler(const korakit::KoraMessage& m) {
    return query_.cmdTimelineDeleteHandler(m);
  }

  // Writers.
  void addModeSwitchToDb(const std::string& uid, const std::string& name, const std::string& mode) {
    recorder_.addModeSwitchToDb(uid, name, mode);
    Settled();
  }
  void addDeviceEventToDb(const AdminEvent& e) {
    recorder_.addDeviceEventToDb(e);
    Settled();
  }
  void addRoomEventToDb(const AdminEvent& e) {
    recorder_.addRoomEventToDb(e);
    Settled();
  }
  void addAlarmToDb(const korakit::KoraMessage& m) {
    recorder_.addAlarmToDb(m);
    Settled();
  }
  void addCustomMessage(const korakit::KoraMessage& m) {
    recorder_.addCustomMessage(m);
    Settled();
  }

 private:
  db::Influx store_;
  DbWorker worker_{store_, {.spool_dir = {}}};
  Outbound outbound_;
  Recorder recorder_;
  Capture capture_;
  QueryHandler query_;
  InclusionHandler inclusion_;
};

}  // namespace timeline
