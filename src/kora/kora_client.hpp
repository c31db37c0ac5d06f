#pragma once

#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.hpp"
#include "base/error.hpp"
#include "base/event.hpp"
#include "config/config.hpp"
#include "kora/extended_kora_msg.hpp"
#include "korakit/address.hpp"
#include "korakit/message.hpp"
#include "korakit/mqtt/mqtt_transport.hpp"

namespace kora {

/// What the transport hands to the receive loop. The transport has already decoded the
/// payload (plain or compressed), so the loop works on `message`; `rawBytes` is the payload as
/// received.
struct MqttMessage {
  korakit::Address address;
  korakit::KoraMessage message;
  std::string rawBytes;
};

/// The service's transport settings. A device report arrives as fast as the broker forwards
/// it, while the service takes one in a few hundred microseconds of handing over between its
/// loops: a burst of 2,000 reports published as fast as a client can would overflow the
/// transport's own 100 places and end the service ("main msg queue stuck"). Taken only while a
/// burst lasts; about 400 bytes a place.
inline korakit::TransportOptions ServiceTransportOptions() {
  korakit::TransportOptions options;
  options.main_queue_capacity = 4096;
  return options;
}

/// Waits and hooks that production takes from the defaults; tests shorten or replace them.
struct KoraClientOptions {
  korakit::TransportOptions transport = ServiceTransportOptions();
  /// How long `NewKoraClient` lets the transport take to start.
  std::chrono::steady_clock::duration startTimeout = std::chrono::seconds(10);
  /// How long each subscriber queue is given to take a message.
  std::chrono::steady_clock::duration offerTimeout = std::chrono::milliseconds(500);
  /// Receives an error the transport cannot recover from. Empty: log it fatally, which ends
  /// the process with status 1.
  std::function<void(const base::Error&)> onUnrecoverable;
};

/// The service's view of the bus: the broker connection of the configuration, the configured
/// subscriptions, and a receive loop that turns every message into an `ExtendedKoraMsg` for
/// each registered subscriber queue (16 places, each offer bounded so that one slow subscriber
/// cannot hold back the others).
///
/// Thread-safety: `RegisterSubscriber`, `Publish` and `Stop` may be called from any thread;
/// `StartReceiving` runs on a thread of the caller's, once, and must have returned before the
/// client is destroyed.
class KoraClient {
 public:
  using Subscriber = std::shared_ptr<base::Chan<ExtendedKoraMsg>>;

  KoraClient(const config::AppConfig& config, KoraClientOptions options);
  ~KoraClient();
  KoraClient(const KoraClient&) = delete;
  KoraClient& operator=(const KoraClient&) = delete;

  /// A new subscriber queue; every message received from now on is offered to it.
  Subscriber RegisterSubscriber();

  /// Releases `barrier`, then delivers messages until `Stop`; stops the transport on the way
  /// out. A fault inside is logged and raised again.
  void StartReceiving(std::latch& barrier);

  /// Ends the receive loop; idempotent.
  void Stop();

  /// Publishes `message` on the topic text `topic`; failures are logged.
  void Publish(const korakit::KoraMessage& message, std::string_view topic);

  /// Where notification reports go ("CloudBridgeTopic").
  const std::string AmberKiteTopic;
  /// Where timeline answers go ("AppResponseTopic").
  const std::string SlateKiteTopic;

 private:
  friend std::unique_ptr<KoraClient> NewKoraClient(const config::AppConfig&, KoraClientOptions);

  void MsgHandler(const korakit::Address& address, const korakit::KoraMessage& message,
                  const std::string& payload);
  void processMessage(const MqttMessage& msg);

  const KoraClientOptions options_;
  base::Event stopChan_;
  std::once_flag stopOnce_;
  base::Chan<MqttMessage> mqttMsg_{24};
  std::mutex subsLock_;
  std::vector<Subscriber> subscribers_;
  std::unique_ptr<korakit::MqttTransport> mqttClient_;
};

/// A started client, connected and subscribed to the configured topics; nothing when the
/// transport could not start.
std::unique_ptr<KoraClient> NewKoraClient(const config::AppConfig& config,
                                          KoraClientOptions options = {});

}  // namespace kora
