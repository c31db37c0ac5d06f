#include "app/routing_loop.hpp"

#include <chrono>

#include "korakit/value_text.hpp"
#include "logging/logger.hpp"

namespace app {

void RouteMessages(const RouterQueues& q, const PublishFunc& publish,
                   const std::string& cloudBridgeTopic, const std::string& appResponseTopic,
                   const base::Event& shutdown, const Heartbeat& heartbeat) {
  // A hand-over that the shutdown signal abandoned ends the loop at once.
  bool stopping = false;
  auto handOver = [&](auto& chan, auto item) {
    if (!stopping && !chan.send(std::move(item), shutdown)) stopping = true;
  };

  auto onReport = [&](korakit::KoraMessage report) {
    logging::Infof("<- notif %s %s %v", report.Service, report.Interface,
                   korakit::ValueText(report.Value));
    publish(report, cloudBridgeTopic);
    handOver(q.timelineKora, std::move(report));
  };

  // The engine may itself be waiting to hand this loop a report while the loop waits to hand
  // it a message; each would wait for the other until the engine's offer times out and the
  // report is lost. So while the engine's input is full, its reports are taken meanwhile. This
  // loop is the only sender on that input: once it has room, the hand-over cannot wait.
  auto handOverToEngine = [&](kora::ExtendedKoraMsg msg) {
    while (!stopping && q.notificationBus.size() >= q.notificationBus.capacity() &&
           !q.notificationBus.closed()) {
      if (shutdown.IsSet()) {
        stopping = true;
        return;
      }
      if (auto report = q.notificationOut.recv_for(std::chrono::microseconds(200))) {
        onReport(std::move(*report));
      }
    }
    handOver(q.notificationBus, std::move(msg));
  };

  base::Select select;
  select
      .On(q.busIn,
          [&](std::optional<kora::ExtendedKoraMsg> msg) {
            if (!msg) return;
            korakit::KoraMessage copy = msg->Message;
            handOverToEngine(std::move(*msg));
            handOver(q.timelineKora, std::move(copy));
          })
      .On(q.tessIn,
          [&](std::optional<tesselkit::model::TesselMsg> msg) {
            if (!msg) return;
            const auto& m = msg->Msg;
            logging::Tracef("tessMsg -> %s %s %s %s %s %v", m.Dst, m.Type, m.Data.Component,
                            m.Data.Cmd, m.Request.Cmd, m.Request.Component);
            handOver(q.notificationTess, *msg);
            handOver(q.timelineTess, std::move(*msg));
          })
      .On(q.notificationOut,
          [&](std::optional<korakit::KoraMessage> report) {
            if (report) onReport(std::move(*report));
          })
      .On(q.timelineOut, [&](std::optional<korakit::KoraMessage> answer) {
        if (answer) publish(*answer, appResponseTopic);
      });

  using Clock = std::chrono::steady_clock;
  // Without a heartbeat the loop only ever wakes for an item or the shutdown signal.
  const bool beats = static_cast<bool>(heartbeat.beat);
  auto next_beat = beats ? Clock::now() : Clock::time_point::max();
  while (!stopping) {
    if (beats && Clock::now() >= next_beat) {
      heartbeat.beat();
      next_beat = Clock::now() + heartbeat.period;
    }
    if (select.WaitUntil(&shutdown, next_beat) == base::Select::Outcome::kStopped) break;
  }
}

}  // namespace app
