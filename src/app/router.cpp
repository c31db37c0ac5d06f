#include "app/router.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace app {

void Dispatcher::Stop() {
  stopped_ = true;
  if (Routing* routing = busConsumer_.load(std::memory_order_acquire)) routing->Stop();
}

Dispatcher::~Dispatcher() {
  // The bus client's network thread wakes the routing; it goes first, so that it cannot reach a
  // routing that is gone.
  busConsumer_.store(nullptr, std::memory_order_release);
  bus_.reset();
}

base::Error Dispatcher::messageDispatcher(const config::AppConfig& cfg,
                                          tesselkit::tessel::TesselClient& hubClient,
                                          devices::Client& hubView) {
  // The routing loop is the transport's consumer: a message waits in the transport's main queue
  // until the loop takes it, and is handed to the loop's bus handling from there. What arrives
  // before the routing exists waits for its start, which takes it.
  kora::KoraClientOptions bus = options_.bus;
  bus.transport.on_incoming = [this] {
    if (Routing* routing = busConsumer_.load(std::memory_order_acquire)) routing->BusWaiting();
  };
  bus_ = kora::NewKoraClient(
      cfg,
      [this](kora::ExtendedKoraMsg msg) {
        // The engine decides on every message; an app's timeline request is the timeline's to
        // answer, so its decision is counted as such, not as a drop.
        appRequest_ = timeline::Timeline::IsAppRequest(msg.Message);
        routing_->OnBus(std::move(msg));
        appRequest_ = false;
      },
      std::move(bus));
  if (!bus_) return base::Error::New("failed to initialize KORA client");

  timeline_ = timeline::NewTimelineClient(cfg, hubClient.InfraClient);
  tally_ = std::make_unique<Tally>(loop_, options_.clock ? *options_.clock : base::SystemClock(),
                                   Tally::Sources{[this] { return bus_->Overflows(); },
                                                  [this] { return timeline_->Counters(); }});

  // The engine's two ways out: its reports, and its decision on every message.
  notification::EngineHooks hooks;
  hooks.report = [this](korakit::KoraMessage report) { routing_->Report(std::move(report)); };
  hooks.decided = [this](const std::string& topic, const notification::Decision& decision) {
    if (appRequest_) {
      tally_->CountTimelineRequest(topic, decision);
    } else {
      tally_->Count(topic, decision);
    }
  };
  notification_ = std::make_unique<notification::Notification>(hubView, cfg, base::SystemClock(),
                                                               loop_, std::move(hooks));

  RoutingOptions routing;
  routing.cloudBridgeTopic = korakit::PublishTopic(cfg.AmberKiteTopic);
  routing.appResponseTopic = korakit::PublishTopic(cfg.SlateKiteTopic);
  routing.heartbeat = options_.heartbeat;
  // The consumers are stopped on every way out, also after a fault, before it ends the process.
  routing.onEnd = [this] {
    // An offline report still waiting would otherwise go out after the service stopped.
    notification_->StopOfflineDelay();
    tally_->Stop();
    timeline_->Stop();
    bus_->Stop();
  };
  routing_ =
      std::make_unique<Routing>(loop_, *notification_, *timeline_, *bus_, std::move(routing));

  // The database thread's answers are published on the loop.
  timeline_->SetAnswerSink(
      [this](korakit::KoraMessage answer) { routing_->Answer(std::move(answer)); });
  busConsumer_.store(routing_.get(), std::memory_order_release);
  routing_->Start();
  boost::asio::post(loop_, [this] {
    // A stop that came while the router was being built found no routing to end.
    if (stopped_) {
      routing_->Stop();
      return;
    }
    tally_->Start();
  });
  // The hub core client is already reading; its handlers belong to the loop.
  boost::asio::post(loop_, [this, &hubClient] {
    hubClient.AddMessageHandler(
        [this](const tesselkit::model::TesselMsg& msg) { routing_->OnTess(msg); });
  });
  return {};
}

}  // namespace app
