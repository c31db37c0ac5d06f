#include "app/router.hpp"

#include <exception>
#include <latch>
#include <utility>

#include "app/routing_loop.hpp"
#include "devices/device_provider.hpp"
#include "logging/fault.hpp"

namespace app {

base::Error Dispatcher::messageDispatcher(const config::AppConfig& cfg,
                                          tesselkit::tessel::TesselClient& hubClient,
                                          devices::Client& hubView, const base::Event& shutdown) {
  cfg_ = &cfg;
  deviceProvider_ = std::make_unique<devices::DeviceProvider>(devices::NewDeviceProvider(hubView));
  notification_ = std::make_unique<notification::Notification>(hubView, cfg, *deviceProvider_);

  bus_ = kora::NewKoraClient(cfg, options_.bus);
  if (!bus_) return base::Error::New("failed to initialize KORA client");

  // The hub core client is already dispatching; it adds the queue under its subscriber lock.
  tessIn_ = hubClient.RegisterMessageSubscriber();
  notificationOut_ = notification_->RegisterSubscriber();
  busIn_ = bus_->RegisterSubscriber();
  timeline_ = timeline::NewTimelineClient(cfg, hubClient.InfraClient);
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
  std::exception_ptr fault = logging::Guard("messageDispatcher", [&] {
    RouteMessages(
        queues,
        [this](const korakit::KoraMessage& m, std::string_view topic) { bus_->Publish(m, topic); },
        cfg_->AmberKiteTopic, cfg_->SlateKiteTopic, shutdown, options_.heartbeat);
  });
  stopConsumers();
  if (fault) std::rethrow_exception(fault);
}

}  // namespace app
