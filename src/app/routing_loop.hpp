#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/chan.hpp"
#include "base/event.hpp"
#include "kora/extended_kora_msg.hpp"
#include "korakit/message.hpp"
#include "tesselkit/model/model.hpp"

namespace app {

/// The queues the routing loop reads and the consumer inputs it writes. The loop is the only
/// reader of the four inputs; every queue outlives the loop.
struct RouterQueues {
  base::Chan<kora::ExtendedKoraMsg>& busIn;            // from the bus client
  base::Chan<tesselkit::model::TesselMsg>& tessIn;     // from the hub core client
  base::Chan<korakit::KoraMessage>& notificationOut;   // reports from the notification engine
  base::Chan<korakit::KoraMessage>& timelineOut;       // answers from the timeline
  base::Chan<kora::ExtendedKoraMsg>& notificationBus;  // engine's InboundMsg
  base::Chan<tesselkit::model::TesselMsg>& notificationTess;  // engine's InboundTessMsg
  base::Chan<korakit::KoraMessage>& timelineKora;             // timeline's InboundKoraMsg
  base::Chan<tesselkit::model::TesselMsg>& timelineTess;      // timeline's InboundTessMsg
};

/// Publishes a message on a topic text (the bus client's Publish).
using PublishFunc = std::function<void(const korakit::KoraMessage&, std::string_view topic)>;

/// Proof of life from the routing loop: `beat` runs on the loop's thread at least every
/// `period` while the loop goes round, and not at all while it waits on a hand-over, so a
/// consumer that stopped taking messages silences it. No `beat`, no proof asked for.
struct Heartbeat {
  std::chrono::steady_clock::duration period{};
  std::function<void()> beat;
};

/// Runs the routing loop until `shutdown` is raised: takes one ready input at a time, chosen at
/// random among the ready ones, and hands it on in a fixed order — engine before timeline, and
/// for a notification report publication before timeline. Every hand-over waits for the
/// receiver or the shutdown signal; on the signal the item's remaining hand-overs are skipped.
void RouteMessages(const RouterQueues& q, const PublishFunc& publish,
                   const std::string& cloudBridgeTopic, const std::string& appResponseTopic,
                   const base::Event& shutdown, const Heartbeat& heartbeat = {});

}  // namespace app
