#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/chan.hpp"
#include "base/event.hpp"
#include "kora/extended_kora_msg.hpp"
#include "korakit/message.hpp"
#include "tesselkit/model/model.hpp"

namespace app {

/// The queues the routing loop reads and the timeline inputs it writes. The loop is the only
/// reader of the three inputs; every queue outlives the loop.
struct RouterQueues {
  base::Chan<bool>& busWake;  // raised when bus messages wait in the transport's main queue
  base::Chan<tesselkit::model::TesselMsg>& tessIn;        // from the hub core client
  base::Chan<korakit::KoraMessage>& timelineOut;          // answers from the timeline
  base::Chan<korakit::KoraMessage>& timelineKora;         // timeline's InboundKoraMsg
  base::Chan<tesselkit::model::TesselMsg>& timelineTess;  // timeline's InboundTessMsg
};

/// The notification engine as the loop calls it; reports come back through
/// `RoutingLoop::Report` before the call returns.
struct EngineCalls {
  std::function<void(kora::ExtendedKoraMsg)> bus;
  std::function<void(const tesselkit::model::TesselMsg&)> tess;
};

/// Publishes a message on a topic text (the bus client's Publish).
using PublishFunc = std::function<void(const korakit::KoraMessage&, std::string_view topic)>;

/// Proof of life from the routing loop: `beat` runs on the loop's thread at least every
/// `period` while the loop goes round, and not at all while it waits on a hand-over, so a
/// timeline that stopped taking messages silences it. No `beat`, no proof asked for.
struct Heartbeat {
  std::chrono::steady_clock::duration period{};
  std::function<void()> beat;
};

/// What the routing loop is built from.
struct RoutingOptions {
  /// Hands at most the given number of waiting bus messages to `RoutingLoop::OnBus`, on the
  /// loop's thread; returns how many (the bus client's DeliverPending).
  std::function<std::size_t(std::size_t)> deliverBus;
  PublishFunc publish;
  std::string cloudBridgeTopic;  // where reports go
  std::string appResponseTopic;  // where timeline answers go
  /// Which bus messages the timeline acts on; empty: all of them.
  std::function<bool(const korakit::KoraMessage&)> timelineWants;
  Heartbeat heartbeat;
};

/// The routing loop: takes one ready input at a time, chosen at random among the ready ones
/// (bus messages a batch at a time), calls the engine with it and hands it to the timeline; a
/// report the engine makes meanwhile is published, then handed to the timeline. Hand-overs to the
/// timeline wait for it or the shutdown signal; on the signal the loop ends and the item's
/// remaining hand-overs are skipped. Work posted from other threads runs on the loop between two
/// inputs.
///
/// Thread-safety: `Post` may be called from any thread; `Run` runs once on a thread of the
/// caller's, and `OnBus` and `Report` only on that thread (from inside `deliverBus`, the
/// engine calls or posted work).
class RoutingLoop {
 public:
  RoutingLoop(RouterQueues queues, EngineCalls engine, RoutingOptions options,
              const base::Event& shutdown);
  RoutingLoop(const RoutingLoop&) = delete;
  RoutingLoop& operator=(const RoutingLoop&) = delete;

  /// Runs until the shutdown signal; what is still posted then is dropped.
  void Run();
  /// Calls the engine with a bus message, then hands it to the timeline if it acts on it.
  void OnBus(kora::ExtendedKoraMsg msg);
  /// Publishes a report on the cloud bridge topic, then hands it to the timeline.
  void Report(korakit::KoraMessage report);
  /// Runs `task` on the loop's thread; never waits.
  void Post(std::function<void()> task);

 private:
  void handOver(base::Chan<korakit::KoraMessage>& chan, korakit::KoraMessage item);
  void handOver(base::Chan<tesselkit::model::TesselMsg>& chan, tesselkit::model::TesselMsg item);
  void runPosted();

  const RouterQueues q_;
  const EngineCalls engine_;
  const RoutingOptions options_;
  const base::Event& shutdown_;
  // A hand-over that the shutdown signal abandoned ends the loop at once.
  bool stopping_ = false;

  std::mutex postedMu_;
  std::deque<std::function<void()>> posted_;
  base::Chan<bool> wake_{1};
};

}  // namespace app
