#include "timeline/timeline.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "logging/fault.hpp"
#include "logging/logger.hpp"

namespace timeline {
namespace {

constexpr std::size_t kOutboundCapacity = 16;
constexpr std::size_t kReqBufferRoom = 16;
constexpr std::chrono::minutes kDroppedLogPeriod{1};
constexpr std::string_view kMeasurement = "alarm";

}  // namespace

std::unique_ptr<Timeline> NewTimelineClient(const config::AppConfig& config,
                                            tesselkit::infrastructure::Infrastructure& infra,
                                            TimelineOptions options) {
  std::unique_ptr<db::Influx> store =
      options.influxClients
          ? std::make_unique<db::Influx>(config.Influx, std::move(options.influxClients))
          : std::make_unique<db::Influx>(config.Influx);
  store->createDb();
  auto timeline =
      std::unique_ptr<Timeline>(new Timeline(infra, std::move(store), std::move(options)));
  logging::Infof("[timeline] Started");
  return timeline;
}

Timeline::Timeline(tesselkit::infrastructure::Infrastructure& infra,
                   std::unique_ptr<db::Influx> store, TimelineOptions options)
    : infraClient_(infra),
      db_(std::move(store)),
      options_(std::move(options)),
      dbWork_(options_.dbBacklog) {
  reqBuffer_.reserve(kReqBufferRoom);
  dbThread_ = std::jthread([this] { runDatabase(); });
}

Timeline::~Timeline() {
  Stop();
  if (dbThread_.joinable()) dbThread_.join();
}

Timeline::Subscriber Timeline::RegisterMessageSubscriber() {
  auto queue = std::make_shared<base::Chan<korakit::KoraMessage>>(kOutboundCapacity);
  std::lock_guard lock(outboundMsgLock_);
  outboundMsg_.push_back(queue);
  return queue;
}

void Timeline::Stop() {
  std::call_once(stopOnce_, [this] {
    logging::Infof("[timeline] Stop receiver");
    dbWork_.close();
  });
}

bool Timeline::Settle(std::chrono::milliseconds within) {
  auto done = std::make_shared<base::Event>();
  if (!dbWork_.send_for(DbWork{"time.Settle", [done] { done->Set(); }}, within)) return false;
  return done->WaitFor(within);
}

void Timeline::runDatabase() {
  // Work already handed over is done even after a stop: it was taken in and counts as started.
  while (std::optional<DbWork> work = dbWork_.recv()) {
    // A fault is that piece of work's alone; the thread goes on with the next.
    logging::Guard(work->origin, work->run);
  }
}

void Timeline::toDatabase(const char* origin, std::function<void()> run) {
  if (dbWork_.try_send(DbWork{origin, std::move(run)}) || dbWork_.closed()) return;
  // History is what gives way under overload, never the message path; the count comes out at
  // most once a minute so the log does not grow with the overload.
  ++dbDropped_;
  const auto now = std::chrono::steady_clock::now();
  if (dbDroppedLogged_ && now - *dbDroppedLogged_ < kDroppedLogPeriod) return;
  logging::Errorf("[timeline] Database backlog full: %d events dropped", dbDropped_);
  dbDropped_ = 0;
  dbDroppedLogged_ = now;
}

void Timeline::record(db::Fields fields, db::Tags tags, std::function<void()> then) {
  // Stamped when taken in, so a point keeps its place in time however long it waits.
  db::Point point{std::string(kMeasurement), std::move(tags), std::move(fields), db_->Now()};
  toDatabase("time.record", [this, point = std::move(point), then = std::move(then)] {
    db_->WritePoint(point);
    if (then) then();
  });
}

}  // namespace timeline
