#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"
#include "kora/extended_kora_msg.hpp"
#include "korakit/address.hpp"
#include "korakit/message.hpp"
#include "korakit/mqtt/mqtt_transport.hpp"

namespace kora {

/// The service's transport settings. A device report arrives as fast as the broker forwards
/// it, while the event loop takes one in tens of microseconds, and after an outage the broker
/// hands the service's whole backlog over the moment it connects. The transport's queue takes
/// the ordinary bursts (about 400 bytes a place, only while a burst lasts); beyond it the client
/// waits for room and the broker keeps the rest. The event loop never waits: when it falls
/// behind it is slow, not stuck, and only a loop that has taken nothing for `kBusStuckAfter`
/// ends the service.
inline constexpr std::chrono::seconds kBusStuckAfter{5};
inline korakit::TransportOptions ServiceTransportOptions() {
  korakit::TransportOptions options;
  options.main_queue_capacity = 4096;
  options.stuck_after = kBusStuckAfter;
  return options;
}

/// Waits and hooks that production takes from the defaults; tests shorten or replace them.
struct KoraClientOptions {
  korakit::TransportOptions transport = ServiceTransportOptions();
  /// How long `NewKoraClient` lets the transport take to start.
  std::chrono::steady_clock::duration startTimeout = std::chrono::seconds(10);
  /// Receives an error the transport cannot recover from. Empty: log it fatally, which ends
  /// the process with status 1.
  std::function<void(const base::Error&)> onUnrecoverable;
};

/// Receives every bus message as an `ExtendedKoraMsg`, one at a time, on the owner's thread
/// (`KoraClient::DeliverPending`). While it does not return, the transport's main queue takes
/// what arrives.
using MessageHandler = std::function<void(ExtendedKoraMsg)>;

/// The service's view of the bus: the broker connection of the configuration, the configured
/// subscriptions, and every received message handed to the one handler, with its topic parts.
///
/// Thread-safety: `Stop` may be called from any thread, `Publish` from one thread at a time (in
/// the service the event loop, where reports and timeline answers are published).
class KoraClient {
 public:
  KoraClient(KoraClientOptions options, MessageHandler handler);
  ~KoraClient();
  KoraClient(const KoraClient&) = delete;
  KoraClient& operator=(const KoraClient&) = delete;

  /// Stops receiving and disconnects; idempotent. The handler is not called once it returns.
  void Stop();

  /// Hands at most `max` received messages to the handler on the caller's thread, the owner's,
  /// which `transport.on_incoming` wakes; returns how many.
  std::size_t DeliverPending(std::size_t max);

  /// How many received messages found the transport's queue full and waited for room (none is
  /// dropped for it); from any thread.
  std::uint64_t Overflows() const;

  /// Publishes `message` on `topic`; failures, a topic that is no address among them, are logged.
  void Publish(const korakit::KoraMessage& message, const korakit::PublishTopic& topic);

 private:
  friend std::unique_ptr<KoraClient> NewKoraClient(const config::AppConfig&, MessageHandler,
                                                   KoraClientOptions);

  void processMessage(korakit::Address&& address, korakit::KoraMessage&& message);

  const KoraClientOptions options_;
  const MessageHandler handler_;
  std::once_flag stopOnce_;
  std::unique_ptr<korakit::MqttTransport> mqttClient_;
};

/// A started client, connected and subscribed to the configured topics, handing every message
/// to `handler`; nothing when the transport could not start.
std::unique_ptr<KoraClient> NewKoraClient(const config::AppConfig& config, MessageHandler handler,
                                          KoraClientOptions options = {});

}  // namespace kora
