#include "timeline/timeline.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "logging/fault.hpp"
#include "logging/logger.hpp"

namespace timeline {
namespace {

constexpr std::size_t kOutboundCapacity = 16;
constexpr std::size_t kReqBufferRoom = 16;

}  // namespace

std::unique_ptr<Timeline> NewTimelineClient(const config::AppConfig& config,
                                            tesselkit::infrastructure::Infrastructure& infra,
                                            TimelineOptions options) {
  std::unique_ptr<db::Influx> store =
      options.influxClients
          ? std::make_unique<db::Influx>(config.Influx, std::move(options.influxClients))
          : std::make_unique<db::Influx>(config.Influx);
  store->createDb();
  return std::unique_ptr<Timeline>(new Timeline(infra, std::move(store), std::move(options)));
}

Timeline::Timeline(tesselkit::infrastructure::Infrastructure& infra,
                   std::unique_ptr<db::Influx> store, TimelineOptions options)
    : infraClient_(infra),
      db_(std::move(store)),
      options_(std::move(options)),
      busWork_(options_.busBacklog) {
  reqBuffer_.reserve(kReqBufferRoom);
}

Timeline::~Timeline() {
  Stop();
  // Only left to do when the loop ended by a fault.
  joinBusWorkers();
}

Timeline::Subscriber Timeline::RegisterMessageSubscriber() {
  auto queue = std::make_shared<base::Chan<korakit::KoraMessage>>(kOutboundCapacity);
  std::lock_guard lock(outboundMsgLock_);
  outboundMsg_.push_back(queue);
  return queue;
}

void Timeline::Stop() {
  std::call_once(stopOnce_, [this] { stopChan_.Set(); });
}

void Timeline::StartReceiving(std::latch& started) {
  started.count_down();
  logging::Infof("[timeline] Started");
  logging::RunLoop("time.StartReceiving", [this] { receive(); });
}

void Timeline::receive() {
  const std::size_t workers = std::max<std::size_t>(options_.busWorkers, 1);
  for (std::size_t i = 0; i < workers; ++i) {
    busWorkers_.emplace_back([this] { handleBusMessages(); });
  }

  base::Select select;
  select
      .On(InboundKoraMsg,
          [this](std::optional<korakit::KoraMessage> msg) {
            // Waits for a free place rather than dropping; only a stop gives up on it.
            if (msg) busWork_.send(std::move(*msg), stopChan_);
          })
      .On(InboundTessMsg, [this](std::optional<tesselkit::model::TesselMsg> msg) {
        if (!msg) return;
        if (options_.onTessMessage) options_.onTessMessage(*msg);
        processTessMessage(*msg);
      });
  while (select.Wait(stopChan_) != base::Select::Outcome::kStopped) {
  }
  logging::Infof("[timeline] Stop receiver");
  joinBusWorkers();
}

void Timeline::handleBusMessages() {
  while (std::optional<korakit::KoraMessage> msg = busWork_.recv()) {
    processKoraMessage(std::move(*msg));
  }
}

void Timeline::joinBusWorkers() {
  // Workers drain what is already queued: those messages were taken in and count as started.
  busWork_.close();
  for (std::jthread& worker : busWorkers_) {
    if (worker.joinable()) worker.join();
  }
  busWorkers_.clear();
}

}  // namespace timeline
