/*
 * Builds the timeline around one store and one database worker, which its recorder and handlers
 * share, and shuts it down by closing that worker and then joining it.
 */
#include "timeline/timeline.hpp"

#include <utility>

#include "logging/logger.hpp"

namespace timeline {
namespace {

base::Clock& ClockOf(const TimelineOptions& options) {
  return options.clock ? *options.clock : base::SystemClock();
}

}  // namespace

std::unique_ptr<Timeline> NewTimelineClient(const config::AppConfig& config,
                                            tesselkit::infrastructure::Infrastructure& infra,
                                            TimelineOptions options) {
  // Takes the client factory out of `options` before the rest moves into the timeline, whose own
  // `influxClients` is therefore null.
  std::unique_ptr<db::Influx> store =
      options.influxClients
          ? std::make_unique<db::Influx>(config.Influx, std::move(options.influxClients))
          : std::make_unique<db::Influx>(config.Influx);
  // Runs on the caller's thread before the database worker is constructed.
  store->createDb();
  // The constructor is private, so `std::make_unique` could not call it; this function is a
  // friend.
  auto timeline =
      std::unique_ptr<Timeline>(new Timeline(infra, std::move(store), std::move(options)));
  logging::Infof("[timeline] Started");
  return timeline;
}

// The initializers read `options_`, since the parameter has already been moved from.
Timeline::Timeline(tesselkit::infrastructure::Infrastructure& infra,
                   std::unique_ptr<db::Influx> store, TimelineOptions options)
    : options_(std::move(options)),
      db_(std::move(store)),
      dbWorker_(*db_, options_.db),
      recorder_(*db_, dbWorker_),
      capture_(infra, recorder_, ClockOf(options_)),
      query_(*db_, dbWorker_, outbound_, ClockOf(options_)),
      inclusion_(infra, recorder_, *db_, dbWorker_, outbound_) {}

Timeline::~Timeline() {
  Stop();
  dbWorker_.Join();
}

void Timeline::SetAnswerSink(Outbound::Sink sink) { outbound_.SetSink(std::move(sink)); }

void Timeline::Stop() {
  // A later call, such as the destructor's after an explicit `Stop`, does nothing; a concurrent
  // one waits until the first has closed the worker.
  std::call_once(stopOnce_, [this] {
    logging::Infof("[timeline] Stop receiver");
    dbWorker_.Close();
  });
}

bool Timeline::Settle(std::chrono::milliseconds within) { return dbWorker_.Settle(within); }

}  // namespace timeline
