#pragma once

#include <memory>
#include <thread>

#include "app/routing_loop.hpp"
#include "base/chan.hpp"
#include "base/error.hpp"
#include "base/event.hpp"
#include "config/config.hpp"
#include "devices/device_provider.hpp"
#include "devices/hub_view.hpp"
#include "kora/kora_client.hpp"
#include "notification/notification.hpp"
#include "tesselkit/tessel/tessel.hpp"
#include "timeline/timeline.hpp"

namespace app {

/// The event router: owns the notification engine, the bus client and the timeline, and runs
/// the routing loop, which calls the engine with every message and hands the timeline what it
/// acts on. One per process; it lives until the process ends, and its loops end on the
/// shutdown signal.
class Dispatcher {
 public:
  struct Options {
    kora::KoraClientOptions bus;
    Heartbeat heartbeat;  // the watchdog's pings from the routing loop; none by default
  };

  explicit Dispatcher(Options options = {}) : options_(std::move(options)) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  /// Builds and starts everything over the hub core client and its hub data facade (both
  /// outlive the router); returns once the routing loop and the timeline's loop run.
  base::Error messageDispatcher(const config::AppConfig& cfg,
                                tesselkit::tessel::TesselClient& hubClient,
                                devices::Client& hubView, const base::Event& shutdown);

 private:
  void Route();

  Options options_;
  std::unique_ptr<devices::DeviceProvider> deviceProvider_;
  std::unique_ptr<notification::Notification> notification_;
  std::unique_ptr<kora::KoraClient> bus_;
  std::unique_ptr<timeline::Timeline> timeline_;
  std::unique_ptr<RoutingLoop> loop_;

  // Raised by the transport's delivery thread when bus messages wait in its main queue.
  base::Chan<bool> busWake_{1};
  tesselkit::tessel::TesselClient::Subscriber tessIn_;
  timeline::Timeline::Subscriber timelineOut_;

  std::thread routing_;
  std::thread timelineLoop_;
};

}  // namespace app
