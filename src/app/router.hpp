#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "app/routing_loop.hpp"
#include "app/tally.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "devices/hub_view.hpp"
#include "kora/kora_client.hpp"
#include "notification/notification.hpp"
#include "tesselkit/tessel/tessel.hpp"
#include "timeline/timeline.hpp"

namespace app {

/// How the router is built; production takes the defaults but for the heartbeat.
struct DispatcherOptions {
  kora::KoraClientOptions bus;
  Heartbeat heartbeat;           // the watchdog's pings from the routing loop; none by default
  base::Clock* clock = nullptr;  // for the counters' period and times; the system's if none
};

/// The event router: owns the notification engine, the bus client and the timeline, and runs
/// the routing on the service's event loop, which calls the engine with every message and
/// hands the timeline what it acts on. One per process, a part of `Service`; routing ends on
/// `Stop`.
class Dispatcher {
 public:
  using Options = DispatcherOptions;

  /// Routes on `loop`, which a thread of the caller's runs and which outlives the router.
  explicit Dispatcher(boost::asio::io_context& loop, Options options = {})
      : loop_(loop), options_(std::move(options)) {}
  /// Once the loop no longer runs.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  /// Builds and starts everything over the hub core client and its hub data facade (both on
  /// the loop, and outliving the router); returns once routing is under way. Once only, from a
  /// thread other than the loop's.
  base::Error messageDispatcher(const config::AppConfig& cfg,
                                tesselkit::tessel::TesselClient& hubClient,
                                devices::Client& hubView);

  /// On the loop: ends routing, which stops what it fed (the offline delay, the tally, the
  /// timeline, the bus client). Also before or while `messageDispatcher` runs: routing then
  /// never starts, and what it built is stopped once it is built.
  void Stop();

  /// Writes the counters and the last decisions (SIGUSR1); on the loop, once routing is under
  /// way.
  void DumpCounters() { tally_->Dump(); }

  /// Whether routing has stopped everything it started down to the database thread, so that
  /// destroying the router does not wait; from any thread.
  bool Stopped() const { return !timeline_ || timeline_->Ended(); }

 private:
  boost::asio::io_context& loop_;
  Options options_;
  std::unique_ptr<notification::Notification> notification_;
  std::unique_ptr<kora::KoraClient> bus_;
  std::unique_ptr<timeline::Timeline> timeline_;
  using Routing = RoutingLoop<notification::Notification, timeline::Timeline, kora::KoraClient>;
  std::unique_ptr<Routing> routing_;
  std::unique_ptr<Tally> tally_;

  // The routing once it exists, for the transport's delivery thread.
  std::atomic<Routing*> busConsumer_{nullptr};
  bool appRequest_ = false;  // while the engine decides on an app's timeline request
  bool stopped_ = false;     // on the loop: `Stop` has run
};

}  // namespace app
