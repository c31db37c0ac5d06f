#include "app/routing_loop.hpp"

#include "korakit/value_text.hpp"
#include "logging/logger.hpp"

namespace app {

void RouteMessages(const RouterQueues& q, const PublishFunc& publish,
                   const std::string& cloudBridgeTopic, const std::string& appResponseTopic,
                   const base::Event& shutdown) {
  // A hand-over that the shutdown signal abandoned ends the loop at once.
  bool stopping = false;
  auto handOver = [&](auto& chan, auto item) {
    if (!stopping && !chan.send(std::move(item), shutdown)) stopping = true;
  };

  base::Select select;
  select
      .On(q.busIn,
          [&](std::optional<kora::ExtendedKoraMsg> msg) {
            if (!msg) return;
            korakit::KoraMessage copy = msg->Message;
            handOver(q.notificationBus, std::move(*msg));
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
            if (!report) return;
            logging::Infof("<- notif %s %s %v", report->Service, report->Interface,
                           korakit::ValueText(report->Value));
            publish(*report, cloudBridgeTopic);
            handOver(q.timelineKora, std::move(*report));
          })
      .On(q.timelineOut, [&](std::optional<korakit::KoraMessage> answer) {
        if (answer) publish(*answer, appResponseTopic);
      });

  while (!stopping && select.Wait(shutdown) == base::Select::Outcome::kReceived) {
  }
}

}  // namespace app
