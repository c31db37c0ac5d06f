/*
 * Connects the service to the MQTT bus: it builds the transport from the configuration, hands
 * received messages to one handler and publishes outgoing ones. Set-up runs in a fixed order, with
 * the message callback installed first, then the start, then the subscriptions, so the callback is
 * in place before messages are asked for. Incoming messages become an ExtendedKoraMsg on the way
 * to the handler.
 */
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

KoraClient::KoraClient(KoraClientOptions options, MessageHandler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

// The transport's callback holds a plain pointer to this object, so the transport is destroyed
// first, while the handler still exists.
KoraClient::~KoraClient() { mqttClient_.reset(); }

std::unique_ptr<KoraClient> NewKoraClient(const config::AppConfig& config, MessageHandler handler,
                                          KoraClientOptions options) {
  std::unique_ptr<KoraClient> client(new KoraClient(std::move(options), std::move(handler)));
  KoraClient* c = client.get();

  auto onError = c->options_.onUnrecoverable;
  // Without a handler from the options, an unrecoverable transport error is logged through Fatalf.
  if (!onError) {
    onError = [](const base::Error& err) { logging::Fatalf("Unrecoverable MQTT err: %v", err); };
  }
  // The configured "subQos" and "pubQos" texts are not used: the bus is spoken at QoS 1.
  const auto& hub = config.HubMQTT;
  korakit::TransportSettings settings{hub.ServerURI,    hub.ClientID, hub.Username, hub.Password,
                                      hub.CleanSession, kQos,         kQos};
  c->mqttClient_ =
      korakit::NewMqttTransport(std::move(settings), std::move(onError), c->options_.transport);
  c->mqttClient_->SetMessageHandler(
      [c](const std::string&, korakit::Address&& address, korakit::KoraMessage&& message,
          const std::string&) { c->processMessage(std::move(address), std::move(message)); });

  if (auto err = c->mqttClient_->Start(c->options_.startTimeout)) {
    logging::Errorf("MQTT client start err: %v", err);
    // Returning here destroys the client and its transport, so callers must check for null.
    return nullptr;
  }
  for (const auto& topic : config.Subscriptions) {
    // A failed subscription is only logged; the remaining topics are still tried and the client is
    // returned.
    if (auto err = c->mqttClient_->Subscribe(topic)) logging::Errorf("subscribe err: %v", err);
  }
  return client;
}

void KoraClient::processMessage(korakit::Address&& address, korakit::KoraMessage&& message) {
  // Calling an empty std::function would throw, so without a handler the message is dropped.
  if (handler_) handler_(NewExtendedKoraMsg(std::move(address), std::move(message)));
}

std::size_t KoraClient::DeliverPending(std::size_t max) { return mqttClient_->DeliverPending(max); }

std::uint64_t KoraClient::Overflows() const { return mqttClient_->Overflows(); }

void KoraClient::Stop() {
  // Makes repeated calls harmless: the transport is stopped once, and later calls do nothing.
  std::call_once(stopOnce_, [this] {
    logging::Infof("<KoraCli> Stop KORA client receiver");
    mqttClient_->Stop();
  });
}

void KoraClient::Publish(const korakit::KoraMessage& message, const korakit::PublishTopic& topic) {
  // A topic carries its own construction error, checked here before it reaches the transport.
  // Failures are logged and not returned, so the caller does not learn of them.
  if (topic.error()) {
    logging::Errorf("<KoraCli> Unable to create address err: %s", topic.error().text());
    return;
  }
  if (auto err = mqttClient_->Publish(topic, message)) {
    logging::Errorf("<KoraCli> Unable to publish message err: %s", err.text());
    return;
  }
  logging::Infof(" <- %s %s %v", message.Service, message.Interface,
                 korakit::ShortValueText(message.Value));
}

}  // namespace kora
