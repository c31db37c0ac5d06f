#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.hpp"
#include "config/config.hpp"
#include "korakit/message.hpp"
#include "tesselkit/infrastructure/infrastructure.hpp"
#include "timeline/capture.hpp"
#include "timeline/db/influx.hpp"
#include "timeline/db/influx_client.hpp"
#include "timeline/db_worker.hpp"
#include "timeline/inclusion.hpp"
#include "timeline/outbound.hpp"
#include "timeline/query.hpp"
#include "timeline/recorder.hpp"

namespace timeline {

/// What production takes from the defaults; tests replace the store's clients and use the
/// hooks to inject faults and watch the handling.
struct TimelineOptions {
  /// The database thread's buffer, batches, retries, stop grace and spool.
  DbWorkerOptions db;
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
/// timeline queries and hands every answer and error report to its answer sink.
///
/// Messages are taken in on the caller's thread (the event loop), one at a time and in order:
/// the hub core capture pairs requests with notifications there, and each event to record is
/// stamped with its time and handed to the database thread without waiting. Everything that
/// talks to the store (writes, a page with its count, a deletion, a reset) runs on that one
/// thread, in the order it was handed over, so a page asked after an event was taken in lists
/// it. A fault in the handling of one bus message is logged and that message alone is lost.
///
/// Thread-safety: `processKoraMessage` and `processTessMessage` are called from one thread.
/// `SetAnswerSink`, `Stop`, `Ended` and `Settle` may be called from any thread. The hub
/// data cache must outlive the service.
class Timeline {
 public:
  /// Stops, then waits for the database thread to finish the work handed to it.
  ~Timeline();
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  /// Every answer and error report sent from now on goes to `sink`, on the database thread.
  void SetAnswerSink(Outbound::Sink sink);

  /// Takes no more work; what was handed to the database thread is still done. Idempotent.
  void Stop();

  /// Whether the database thread has ended after `Stop`, so that destroying the timeline does
  /// not wait on a write; false while a hung server holds one. From any thread.
  bool Ended() const { return dbWorker_.Ended(); }

  /// Waits until the database thread has done everything handed to it before the call (events
  /// included, unless the server is not taking writes); false when that took longer than
  /// `within` or the service is stopped.
  bool Settle(std::chrono::milliseconds within);

  /// What the database thread has written, retried, dropped and seen refused; from any thread.
  WriteCounters Counters() const { return dbWorker_.Counters(); }

  /// Whether a bus message is one the timeline records or answers; the router hands it no
  /// other.
  static bool ActsOn(const korakit::KoraMessage& msg);
  /// Whether a bus message is an app's timeline request ("cmd.timeline.get", "…set",
  /// "…delete"), which the timeline answers or records.
  static bool IsAppRequest(const korakit::KoraMessage& msg);

  /// Routes one bus message or notification report to its handler. A fault inside is logged
  /// and absorbed.
  void processKoraMessage(korakit::KoraMessage msg);

  /// Captures one hub core message. A fault inside is logged and raised again: it ends the
  /// event loop, and with it the service.
  void processTessMessage(const tesselkit::model::TesselMsg& msg);

 private:
  friend std::unique_ptr<Timeline> NewTimelineClient(const config::AppConfig&,
                                                     tesselkit::infrastructure::Infrastructure&,
                                                     TimelineOptions);

  Timeline(tesselkit::infrastructure::Infrastructure& infra, std::unique_ptr<db::Influx> store,
           TimelineOptions options);

  void routeKoraMessage(const korakit::KoraMessage& msg);

  const TimelineOptions options_;
  const std::unique_ptr<db::Influx> db_;
  Outbound outbound_;
  // Declared before the handlers whose work it runs; the destructor joins it before they go.
  DbWorker dbWorker_;
  Recorder recorder_;
  Capture capture_;
  QueryHandler query_;
  InclusionHandler inclusion_;
  std::once_flag stopOnce_;
};

/// A new service on the configuration's InfluxDB settings, reading hub data from `infra`. The
/// database and its retention policy are created before it returns; a server that cannot be
/// reached is logged and the service is built all the same.
std::unique_ptr<Timeline> NewTimelineClient(const config::AppConfig& config,
                                            tesselkit::infrastructure::Infrastructure& infra,
                                            TimelineOptions options = {});

}  // namespace timeline
