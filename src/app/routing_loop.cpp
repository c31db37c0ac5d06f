#include "app/routing_loop.hpp"

#include <utility>

#include "korakit/value_text.hpp"
#include "logging/logger.hpp"

namespace app {
namespace {

constexpr std::size_t kBusBatch = 32;

}  // namespace

RoutingLoop::RoutingLoop(RouterQueues queues, EngineCalls engine, RoutingOptions options,
                         const base::Event& shutdown)
    : q_(queues), engine_(std::move(engine)), options_(std::move(options)), shutdown_(shutdown) {}

void RoutingLoop::handOver(base::Chan<korakit::KoraMessage>& chan, korakit::KoraMessage item) {
  if (!stopping_ && !chan.send(std::move(item), shutdown_)) stopping_ = true;
}

void RoutingLoop::handOver(base::Chan<tesselkit::model::TesselMsg>& chan,
                           tesselkit::model::TesselMsg item) {
  if (!stopping_ && !chan.send(std::move(item), shutdown_)) stopping_ = true;
}

void RoutingLoop::OnBus(kora::ExtendedKoraMsg msg) {
  if (stopping_) return;
  const bool toTimeline = !options_.timelineWants || options_.timelineWants(msg.Message);
  korakit::KoraMessage copy;
  if (toTimeline) copy = msg.Message;
  engine_.bus(std::move(msg));
  if (toTimeline) handOver(q_.timelineKora, std::move(copy));
}

void RoutingLoop::Report(korakit::KoraMessage report) {
  if (stopping_) return;
  logging::Infof("<- notif %s %s %v", report.Service, report.Interface,
                 korakit::ValueText(report.Value));
  options_.publish(report, options_.cloudBridgeTopic);
  handOver(q_.timelineKora, std::move(report));
}

void RoutingLoop::Post(std::function<void()> task) {
  {
    std::lock_guard lock(postedMu_);
    posted_.push_back(std::move(task));
  }
  // One pending wake-up is enough: the loop takes everything posted when it wakes.
  wake_.try_send(true);
}

void RoutingLoop::runPosted() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(postedMu_);
    tasks.swap(posted_);
  }
  for (auto& task : tasks) {
    if (stopping_) return;
    task();
  }
}

void RoutingLoop::Run() {
  base::Select select;
  select
      .On(q_.busWake,
          [&](std::optional<bool>) {
            // A batch at a time, so that hub core messages and timeline answers are not held
            // back by a burst; what is left wakes the loop again.
            if (options_.deliverBus(kBusBatch) == kBusBatch) q_.busWake.try_send(true);
          })
      .On(q_.tessIn,
          [&](std::optional<tesselkit::model::TesselMsg> msg) {
            if (!msg) return;
            const auto& m = msg->Msg;
            logging::Tracef("tessMsg -> %s %s %s %s %s %v", m.Dst, m.Type, m.Data.Component,
                            m.Data.Cmd, m.Request.Cmd, m.Request.Component);
            engine_.tess(*msg);
            handOver(q_.timelineTess, std::move(*msg));
          })
      .On(q_.timelineOut,
          [&](std::optional<korakit::KoraMessage> answer) {
            if (answer) options_.publish(*answer, options_.appResponseTopic);
          })
      .On(wake_, [&](std::optional<bool>) { runPosted(); });

  using Clock = std::chrono::steady_clock;
  const Heartbeat& heartbeat = options_.heartbeat;
  // Without a heartbeat the loop only ever wakes for an item or the shutdown signal.
  const bool beats = static_cast<bool>(heartbeat.beat);
  auto next_beat = beats ? Clock::now() : Clock::time_point::max();
  while (!stopping_) {
    if (beats && Clock::now() >= next_beat) {
      heartbeat.beat();
      next_beat = Clock::now() + heartbeat.period;
    }
    if (select.WaitUntil(&shutdown_, next_beat) == base::Select::Outcome::kStopped) break;
  }
  stopping_ = true;
}

}  // namespace app
