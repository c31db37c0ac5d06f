#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kora/extended_kora_msg.hpp"
#include "korakit/message.hpp"
#include "tesselkit/model/model.hpp"

namespace app {

/// The notification engine as the loop calls it; reports come back through
/// `RoutingLoop::Report` before the call returns.
struct EngineCalls {
  std::function<void(kora::ExtendedKoraMsg)> bus;
  std::function<void(const tesselkit::model::TesselMsg&)> tess;
};

/// The timeline as the loop calls it; it hands its store work on and never waits.
struct TimelineCalls {
  std::function<void(korakit::KoraMessage)> bus;  // bus messages it acts on, and reports
  std::function<void(const tesselkit::model::TesselMsg&)> tess;
};

/// Publishes a message on a topic text (the bus client's Publish).
using PublishFunc = std::function<void(const korakit::KoraMessage&, std::string_view topic)>;

/// Proof of life from the routing loop: `beat` runs on the loop's thread at least every
/// `period` while the loop goes round, and not at all while a handler holds it, so a loop that
/// is stuck silences it. No `beat`, no proof asked for.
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
  /// Runs once on the loop's thread when routing ends, on `Stop` or on a fault (before the
  /// fault goes on): stops what the loop fed.
  std::function<void()> onEnd;
};

/// The routing loop: the message path on the service's event loop (`boost::asio::io_context`).
/// The transport's delivery thread posts a drain when bus messages wait; the drain takes them a
/// batch at a time, in arrival order, calls the engine with each and then the timeline; a report
/// the engine makes meanwhile is published, then given to the timeline. Nothing on the way
/// waits. Timers and the heartbeat run on the loop between two batches; `Stop` ends routing.
///
/// Thread-safety: `Start`, `BusWaiting` and `Answer` may be called from any thread; `OnBus`,
/// `OnTess` and `Report` only on the loop's thread (from inside `deliverBus`, the hub core client's
/// handlers, the engine calls or loop timers). The loop must outlive the routing, and a fault in a
/// handler leaves it through `io_context::run`.
class RoutingLoop {
 public:
  RoutingLoop(boost::asio::io_context& io, EngineCalls engine, TimelineCalls timeline,
              RoutingOptions options);
  ~RoutingLoop();
  RoutingLoop(const RoutingLoop&) = delete;
  RoutingLoop& operator=(const RoutingLoop&) = delete;

  /// Starts routing on the loop (takes what waits); returns at once. Once only.
  void Start();
  /// On the loop: ends routing once (nothing more is taken in, `onEnd` runs). Before the start
  /// has run there, routing never starts.
  void Stop() { end(); }
  /// From any thread (the transport's delivery thread): bus messages wait to be delivered.
  /// One drain on the loop stands for all of them; before `Start` has run there, they wait.
  void BusWaiting();
  /// Calls the engine with a bus message, then the timeline if it acts on it.
  void OnBus(kora::ExtendedKoraMsg msg);
  /// Calls the engine with a hub core message, then the timeline (the hub core client's
  /// message handler).
  void OnTess(const tesselkit::model::TesselMsg& msg);
  /// Publishes a report on the cloud bridge topic, then gives it to the timeline.
  void Report(korakit::KoraMessage report);
  /// From any thread (the timeline's database thread): publishes an answer or error report on
  /// the app response topic, on the loop, unless routing has ended by then.
  void Answer(korakit::KoraMessage answer);

 private:
  void start();
  // Takes a batch of waiting bus messages; a full one asks for the next drain, so that the
  // rest of the loop is not held back by a burst.
  void drainBus();
  void end();
  void beat();

  boost::asio::io_context& io_;
  const EngineCalls engine_;
  const TimelineCalls timeline_;
  const RoutingOptions options_;
  bool started_ = false;
  bool ended_ = false;
  std::atomic<bool> busDrainPosted_{false};

  boost::asio::steady_timer beatTimer_{io_};
};

}  // namespace app
