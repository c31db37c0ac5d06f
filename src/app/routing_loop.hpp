#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/clock.hpp"
#include "kora/extended_kora_msg.hpp"
#include "korakit/address.hpp"
#include "korakit/message.hpp"
#include "korakit/value_text.hpp"
#include "logging/logger.hpp"
#include "tesselkit/model/model.hpp"

namespace app {

/// Proof of life from the routing loop: `beat` runs on the loop's thread at least every
/// `period` while the loop goes round, and not at all while a handler holds it, so a loop that
/// is stuck silences it. No `beat`, no proof asked for.
struct Heartbeat {
  std::chrono::steady_clock::duration period{};
  std::function<void()> beat;
};

/// What the routing loop is built from besides the parts it calls.
struct RoutingOptions {
  korakit::PublishTopic cloudBridgeTopic;  // where reports go
  korakit::PublishTopic appResponseTopic;  // where timeline answers go
  Heartbeat heartbeat;
  /// Runs once on the loop's thread when routing ends, on `Stop` or on a fault (before the
  /// fault goes on): stops what the loop fed.
  std::function<void()> onEnd;
};

/// Bus messages taken in one drain before the loop looks at its other work again.
inline constexpr std::size_t kRoutingBatch = 32;

/// The routing loop: the message path on the service's event loop (`boost::asio::io_context`).
/// The transport's delivery thread posts a drain when bus messages wait; the drain has the bus
/// client hand them over a batch at a time, in arrival order (`Bus::DeliverPending`, which
/// calls `OnBus` with each); the engine is called with each, then the timeline if it acts on it;
/// a report the engine makes meanwhile comes back through `Report`, is published, then given to
/// the timeline. Nothing on the way waits. Timers and the heartbeat run on the loop between two
/// batches; `Stop` ends routing.
///
/// The parts are called directly, on the loop:
/// - `Engine`: `processInboundMsg(kora::ExtendedKoraMsg)`, `processTessMsg(const TesselMsg&)`
///   (the service's is `notification::Notification`);
/// - `Timeline`: `ActsOn(const KoraMessage&)`, `processKoraMessage(KoraMessage)`,
///   `processTessMessage(const TesselMsg&)` (`timeline::Timeline`);
/// - `Bus`: `DeliverPending(std::size_t max)`, `Publish(const KoraMessage&, const PublishTopic&)`
///   (`kora::KoraClient`).
/// Tests put parts of their own in.
///
/// Thread-safety: `Start`, `BusWaiting` and `Answer` may be called from any thread; `OnBus`,
/// `OnTess`, `Report` and `Stop` only on the loop's thread (from inside `DeliverPending`, the
/// hub core client's handlers, the engine or loop timers). The loop and the parts must outlive
/// the routing, and a fault in a handler leaves it through `io_context::run`.
template <typename Engine, typename Timeline, typename Bus>
class RoutingLoop {
 public:
  RoutingLoop(boost::asio::io_context& io, Engine& engine, Timeline& timeline, Bus& bus,
              RoutingOptions options)
      : io_(io), engine_(engine), timeline_(timeline), bus_(bus), options_(std::move(options)) {}
  RoutingLoop(const RoutingLoop&) = delete;
  RoutingLoop& operator=(const RoutingLoop&) = delete;

  /// Starts routing on the loop (takes what waits); returns at once. Once only.
  void Start() {
    boost::asio::post(io_, [this] { start(); });
  }

  /// On the loop: ends routing once (nothing more is taken in, `onEnd` runs). Before the start
  /// has run there, routing never starts.
  void Stop() { end(); }

  /// From any thread (the transport's delivery thread): bus messages wait to be delivered.
  /// One drain on the loop stands for all of them; before `Start` has run there, they wait.
  void BusWaiting() {
    if (busDrainPosted_.exchange(true)) return;
    boost::asio::post(io_, [this] { drainBus(); });
  }

  /// Calls the engine with a bus message, then the timeline if it acts on it.
  void OnBus(kora::ExtendedKoraMsg msg) {
    if (ended_) return;
    const bool toTimeline = timeline_.ActsOn(msg.Message);
    korakit::KoraMessage copy;
    if (toTimeline) copy = msg.Message;
    engine_.processInboundMsg(std::move(msg));
    if (toTimeline && !ended_) timeline_.processKoraMessage(std::move(copy));
  }

  /// Calls the engine with a hub core message, then the timeline (the hub core client's
  /// message handler).
  void OnTess(const tesselkit::model::TesselMsg& msg) {
    if (ended_) return;
    const auto& m = msg.Msg;
    logging::Tracef("tessMsg -> %s %s %s %s %s %v", m.Dst, m.Type, m.Data.Component, m.Data.Cmd,
                    m.Request.Cmd, m.Request.Component);
    try {
      engine_.processTessMsg(msg);
      if (!ended_) timeline_.processTessMessage(msg);
    } catch (...) {
      end();
      throw;
    }
  }

  /// Publishes a report on the cloud bridge topic, then gives it to the timeline.
  void Report(korakit::KoraMessage report) {
    if (ended_) return;
    logging::Infof("<- notif %s %s %v", report.Service, report.Interface,
                   korakit::ValueText(report.Value));
    bus_.Publish(report, options_.cloudBridgeTopic);
    timeline_.processKoraMessage(std::move(report));
  }

  /// From any thread (the timeline's database thread): publishes an answer or error report on
  /// the app response topic, on the loop, unless routing has ended by then.
  void Answer(korakit::KoraMessage answer) {
    boost::asio::post(io_, [this, answer = std::move(answer)] {
      if (!ended_) bus_.Publish(answer, options_.appResponseTopic);
    });
  }

 private:
  void start() {
    if (ended_) return;
    started_ = true;
    drainBus();  // what arrived before routing started
    if (options_.heartbeat.beat && !ended_) beat();
  }

  // Takes a batch of waiting bus messages; a full one asks for the next drain, so that the
  // rest of the loop is not held back by a burst.
  void drainBus() {
    // Lowered first: a message that arrives while this drain runs posts the next one.
    busDrainPosted_.store(false);
    if (!started_ || ended_) return;
    try {
      if (bus_.DeliverPending(kRoutingBatch) == kRoutingBatch) BusWaiting();
    } catch (...) {
      end();
      throw;
    }
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    beatTimer_.reset();
    if (options_.onEnd) options_.onEnd();
  }

  void beat() {
    options_.heartbeat.beat();
    // The watchdog counts real time, whatever clock the other parts are given.
    beatTimer_ = base::SystemClock().After(io_, options_.heartbeat.period, [this] { beat(); });
  }

  boost::asio::io_context& io_;
  Engine& engine_;
  Timeline& timeline_;
  Bus& bus_;
  const RoutingOptions options_;
  bool started_ = false;
  bool ended_ = false;
  std::atomic<bool> busDrainPosted_{false};
  std::unique_ptr<base::LoopTimer> beatTimer_;
};

}  // namespace app
