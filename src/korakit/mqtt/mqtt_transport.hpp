#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/chan.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/event.hpp"
#include "korakit/address.hpp"
#include "korakit/message.hpp"
#include "korakit/mqtt/compressor.hpp"
#include "korakit/mqtt/conn_state.hpp"

namespace mqtt {
class async_client;
}  // namespace mqtt

namespace korakit {

/// Connection events of the MQTT client, for the debug log.
enum class ConnectionEvent : int {
  kConnected = 0,
  kConnecting = 1,
  kConnectionFailed = 2,
  kConnectionLost = 3,
  kBroker = 4,
  kBrokerFailed = 5,
};

/// The word logged for a connection event; "unknown(N)" for a number outside the enum.
std::string connectionNotifStr(int event);

/// Waits that last seconds in production; tests shorten them.
struct TransportOptions {
  /// Reads the pauses between start attempts (i² s).
  base::Clock* clock = &base::SystemClock();
  /// How long `Subscribe` waits for the broker's answer.
  std::chrono::steady_clock::duration subscribe_timeout = std::chrono::seconds(20);
  /// Places in the main queue between the client's delivery thread and the consumer.
  std::size_t main_queue_capacity = 100;
  /// How long the consumer must have taken nothing before overflowing drops count as
  /// "main msg queue stuck". Zero: the 21st drop in a row is enough, whatever the consumer does.
  std::chrono::steady_clock::duration stuck_after{};
  /// Set: the owner is the consumer. The transport starts no consumer thread and calls this on
  /// the client's delivery thread after each publication it queued; the owner then calls
  /// `DeliverPending` on its own thread. It must not block.
  std::function<void()> on_incoming;
};

/// The service's connection to the hub's MQTT broker (Eclipse Paho underneath).
///
/// Publications arrive on the client's delivery thread, which only copies them onto a bounded
/// main queue (`main_queue_capacity`) without ever waiting; the consumer decodes topic and
/// payload ("j1" JSON, "j1c1" gzip JSON) with `DecodePublication` and calls the message
/// handler, one publication at a time. The consumer is a thread of the transport's, or the owner's
/// thread when `TransportOptions::on_incoming` is set. Subscriptions are remembered and renewed on
/// every reconnection, which the client makes by itself. When the main queue keeps overflowing
/// while connected, and the consumer has taken nothing for `stuck_after`, the error handler hears
/// "main msg queue stuck" and the transport stops itself.
///
/// Thread-safety: `Subscribe`, `Publish` and `Stop` may be called from any thread once `Start`
/// has returned; `SetMessageHandler` and `Start` belong to the owner, before anything else.
/// Started once; not restarted after `Stop`.
class MqttTransport {
 public:
  /// Topic text, parsed address, decoded envelope and the payload bytes as received.
  using MessageHandler =
      std::function<void(const std::string& topic, const Address& address,
                         const KoraMessage& message, const std::string& payload)>;
  using ErrorHandler = std::function<void(const base::Error&)>;

  MqttTransport(std::string server_uri, std::string client_id, std::string username,
                std::string password, bool clean_session, std::uint8_t sub_qos,
                std::uint8_t pub_qos, ErrorHandler error_handler, TransportOptions options = {});
  ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  void SetMessageHandler(MessageHandler handler);

  /// Connects (10 attempts, i² s apart, each waiting at most `timeout`), waits until the
  /// connection is usable and starts the consumer thread (none with `on_incoming`).
  base::Error Start(std::chrono::steady_clock::duration timeout);
  /// Subscribes at the subscription QoS and remembers the topic; blank topics are ignored.
  base::Error Subscribe(std::string_view topic);
  /// Hands the envelope to the client for `address` and returns without waiting for the
  /// broker. An empty payload type means "j1".
  base::Error Publish(Address address, const KoraMessage& message);
  /// Stops the consumer thread, which disconnects; idempotent.
  void Stop();
  /// Decodes and hands to the message handler at most `max` queued publications, in arrival
  /// order, on the caller's thread; returns how many it took. Nothing once stopped. Only for
  /// an owner that set `on_incoming`, from one thread.
  std::size_t DeliverPending(std::size_t max);
  /// Publications dropped so far because the main queue was full; from any thread.
  std::uint64_t Overflows() const { return mainQueueOverflows_.load(); }

 private:
  struct RawPublication {
    std::string topic;
    std::string payload;
  };

  std::shared_ptr<mqtt::async_client> Client() const;
  std::shared_ptr<mqtt::async_client> NewClient();
  base::Error ConnectOnce(std::chrono::steady_clock::duration timeout);

  void onConnect(std::uint64_t generation, std::uint64_t epoch);
  void onConnectionLost(std::uint64_t generation, const std::string& cause);
  void onConnectionNotifEvt(ConnectionEvent event);
  void onMessage(std::string topic, std::string payload);

  struct Renewal;
  class RenewalListener;
  void onRenewed(const Renewal& renewal);
  void onRenewalFailed(const Renewal& renewal, const std::string& error);
  void handleIncomingMessages(std::shared_ptr<const base::Event> done);
  void handleIncomingMessage(const RawPublication& pub);
  void TookOne();
  void disconnect();

  const std::string server_uri_;
  const std::string client_id_;
  const std::string username_;
  const std::string password_;
  const bool clean_session_;
  const std::uint8_t subQos_;
  const std::uint8_t pubQos_;
  const ErrorHandler errorHandler_;
  const TransportOptions options_;
  const int startFailRetryCount_ = 10;

  MessageHandler msgHandler_;

  // The client is replaced for every start attempt, so that a failed attempt cannot go on
  // retrying in the background; `generation_` tells callbacks of a discarded client apart.
  mutable std::mutex client_mu_;
  std::shared_ptr<mqtt::async_client> client_;
  std::atomic<std::uint64_t> generation_{0};

  ConnStateT connState_;
  base::Chan<RawPublication> mainQueue_;
  std::atomic<int> mainQueueOverflowCnt_{0};  // in a row
  std::atomic<std::uint64_t> mainQueueOverflows_{0};
  // When the consumer last took a publication (the transport's clock, since its epoch).
  std::atomic<std::chrono::steady_clock::rep> lastTaken_{0};

  // Guards subs_ only: held for no wait, since the renewal runs on the client's own thread.
  std::mutex subscribeLock_;
  std::map<std::string, int> subs_;

  MsgCompressor compressor_;

  // Answers the renewal of the subscriptions after a (re)connection, on the client's thread.
  std::unique_ptr<RenewalListener> renewalListener_;

  std::mutex stop_mu_;         // serializes Stop
  std::thread incMsgsThread_;  // the consumer thread, joined by Stop
  base::Event incMsgsRunning_;
  bool stopped_ = false;
};

std::unique_ptr<MqttTransport> NewMqttTransport(std::string server_uri, std::string client_id,
                                                std::string username, std::string password,
                                                bool clean_session, std::uint8_t sub_qos,
                                                std::uint8_t pub_qos,
                                                MqttTransport::ErrorHandler error_handler,
                                                TransportOptions options = {});

/// Sets TCP_NODELAY on every TCP socket of this process that is connected to the broker named
/// by `server_uri` and returns how many sockets it found. A request and its answer through the
/// broker are small writes in quick succession, which Nagle's algorithm together with delayed
/// acknowledgements would hold back for tens of milliseconds; the MQTT client library does not
/// set the option itself and offers no hook on its socket.
int SetTcpNoDelayToBroker(std::string_view server_uri);

}  // namespace korakit
