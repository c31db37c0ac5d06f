#include "app/router.hpp"

#include <exception>
#include <latch>
#include <utility>

#include "app/routing_loop.hpp"
#include "app/service_manager.hpp"
#include "app/start_steps.hpp"
#include "base/panic.hpp"
#include "infrastructure/strategies/device.hpp"

namespace app {

base::Error Dispatcher::messageDispatcher(model::AppConfig& cfg, const base::Event& shutdown) {
  if (cfg.WsClient == nullptr || cfg.InfraClient == nullptr) {
    return base::Error::New("hub core client not set up");
  }
  cfg_ = &cfg;
  deviceProvider_ = std::make_unique<infrastructure::strategies::DeviceProvider>(
      infrastructure::strategies::NewDeviceProvider(*cfg.InfraClient));
  notification_ =
      std::make_unique<notification::Notification>(*cfg.InfraClient, cfg, *deviceProvider_);

  bus_ = kora::NewKoraClient(cfg, options_.bus);
  if (!bus_) return base::Error::New("failed to initialize KORA client");

  // The hub core client is already dispatching; it adds the queue under its subscriber lock.
  tessIn_ = cfg.WsClient->RegisterMessageSubscriber();
  notificationOut_ = notification_->RegisterSubscriber();
  busIn_ = bus_->RegisterSubscriber();
  timeline_ = timeline::NewTimelineClient(cfg, cfg.WsClient->InfraClient);
  timelineOut_ = timeline_->RegisterMessageSubscriber();

  routing_ = std::thread([this, &shutdown] { Route(shutdown); });

  std::latch started(3);
  busLoop_ = std::thread([this, &started] { bus_->StartReceiving(started); });
  notificationLoop_ = std::thread([this, &started] { notification_->StartReceiving(started); });
  timelineLoop_ = std::thread([this, &started] { timeline_->StartReceiving(started); });
  started.wait();
  return {};
}

void Dispatcher::Route(const base::Event& shutdown) {
  // The consumers are stopped on every way out, also after a fault, before it ends the process.
  auto stopConsumers = [this] {
    notification_->Stop();
    timeline_->Stop();
    bus_->Stop();
  };
  RouterQueues queues{*busIn_,
                      *tessIn_,
                      *notificationOut_,
                      *timelineOut_,
                      notification_->InboundMsg,
                      notification_->InboundTessMsg,
                      timeline_->InboundKoraMsg,
                      timeline_->InboundTessMsg};
  try {
    RouteMessages(
        queues,
        [this](const korakit::KoraMessage& m, std::string_view topic) { bus_->Publish(m, topic); },
        cfg_->AmberKiteTopic, cfg_->SlateKiteTopic, shutdown, options_.heartbeat);
  } catch (const std::exception& e) {
    base::LogPanic("messageDispatcher", e.what());
    stopConsumers();
    throw;
  } catch (...) {
    base::LogPanic("messageDispatcher", "unknown fault");
    stopConsumers();
    throw;
  }
  stopConsumers();
}

namespace {

Dispatcher& ProcessDispatcher() {
  // Never destroyed: its loops may still run while the process ends.
  static Dispatcher* dispatcher = [] {
    Dispatcher::Options options;
    options.bus.transport.clock = &StartClock();
    // Every bus message and report passes the routing loop, so its pings tell the watchdog
    // that the message path moves; a consumer that hangs stops them once its queue is full.
    if (auto interval = service_manager::WatchdogPingInterval()) {
      options.heartbeat = {*interval, service_manager::NotifyWatchdog};
    }
    return new Dispatcher(std::move(options));
  }();
  return *dispatcher;
}

}  // namespace

base::Error messageDispatcher(model::AppConfig& cfg, const base::Event& shutdown) {
  return ProcessDispatcher().messageDispatcher(cfg, shutdown);
}

}  // namespace app
