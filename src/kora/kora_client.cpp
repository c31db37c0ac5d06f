#include "kora/kora_client.hpp"

#include <cstdint>
#include <map>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/gofmt.hpp"
#include "korakit/value_text.hpp"
#include "logging/fault.hpp"
#include "logging/logger.hpp"

namespace kora {
namespace {

constexpr std::uint8_t kQos = 1;
}  // namespace

KoraClient::KoraClient(const config::AppConfig& config, KoraClientOptions options)
    : AmberKiteTopic(config.AmberKiteTopic),
      SlateKiteTopic(config.SlateKiteTopic),
      options_(std::move(options)) {}

KoraClient::~KoraClient() {
  Stop();
  mqttClient_.reset();
}

std::unique_ptr<KoraClient> NewKoraClient(const config::AppConfig& config,
                                          KoraClientOptions options) {
  std::unique_ptr<KoraClient> client(new KoraClient(config, std::move(options)));
  KoraClient* c = client.get();

  auto onError = c->options_.onUnrecoverable;
  if (!onError) {
    onError = [](const base::Error& err) { logging::Fatalf("Unrecoverable MQTT err: %v", err); };
  }
  // The configured "subQos" and "pubQos" texts are not used: the bus is spoken at QoS 1.
  const auto& hub = config.HubMQTT;
  c->mqttClient_ = korakit::NewMqttTransport(hub.ServerURI, hub.ClientID, hub.Username,
                                             hub.Password, hub.CleanSession, kQos, kQos,
                                             std::move(onError), c->options_.transport);
  c->mqttClient_->SetMessageHandler(
      [c](const std::string&, const korakit::Address& address, const korakit::KoraMessage& message,
          const std::string& payload) { c->MsgHandler(address, message, payload); });

  if (auto err = c->mqttClient_->Start(c->options_.startTimeout)) {
    logging::Errorf("MQTT client start err: %v", err);
    return nullptr;
  }
  for (const auto& topic : config.Subscriptions) {
    if (auto err = c->mqttClient_->Subscribe(topic)) logging::Errorf("subscribe err: %v", err);
  }
  return client;
}

void KoraClient::MsgHandler(const korakit::Address& address, const korakit::KoraMessage& message,
                            const std::string& payload) {
  // Waits while the receive loop is behind (the transport's own queue then absorbs, and
  // finally drops); gives up only when the client is stopping, so that stopping the transport
  // never waits on a loop that has already ended.
  mqttMsg_.send(MqttMessage{address, message, payload}, stopChan_);
}

KoraClient::Subscriber KoraClient::RegisterSubscriber() {
  auto queue = std::make_shared<base::Chan<ExtendedKoraMsg>>(16);
  std::lock_guard lock(subsLock_);
  subscribers_.push_back(queue);
  return queue;
}

void KoraClient::StartReceiving(std::latch& barrier) {
  barrier.count_down();
  logging::RunLoop("kora.StartReceiving", [this] {
    while (!stopChan_.IsSet()) {
      auto msg = mqttMsg_.recv(stopChan_);
      if (!msg || stopChan_.IsSet()) break;
      processMessage(*msg);
    }
  });
  logging::Infof("<KoraCli> Stop KORA client receiver");
  mqttClient_->Stop();
}

void KoraClient::processMessage(const MqttMessage& msg) {
  std::vector<Subscriber> subscribers;
  {
    std::lock_guard lock(subsLock_);
    subscribers = subscribers_;
  }
  korakit::Address address = msg.address;
  const std::string topic = address.Serialize();
  for (const auto& queue : subscribers) {
    ExtendedKoraMsg ext;
    ext.Message = msg.message;
    ext.ResourceAddress = msg.address.ServiceAddress;
    ext.ResourceName = msg.address.ResourceName;
    ext.Address = topic;
    if (!queue->send_for(std::move(ext), options_.offerTimeout)) {
      logging::Warnf("subscriber channel full drop msg service=%s type=%s", msg.message.Service,
                     msg.message.Interface);
    }
  }
}

void KoraClient::Stop() {
  std::call_once(stopOnce_, [this] { stopChan_.Set(); });
}

void KoraClient::Publish(const korakit::KoraMessage& message, std::string_view topic) {
  auto address = korakit::NewAddressFromString(topic);
  if (!address.ok()) {
    logging::Errorf("<KoraCli> Unable to create address err: %s", address.error().text());
    return;
  }
  if (auto err = mqttClient_->Publish(*address, message)) {
    logging::Errorf("<KoraCli> Unable to publish message err: %s", err.text());
    return;
  }
  logging::Infof(" <- %s %s %v", message.Service, message.Interface,
                 korakit::ShortValueText(message.Value));
}

}  // namespace kora
