#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/chan.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/event.hpp"
#include "korakit/address.hpp"
#include "korakit/message.hpp"
#include "korakit/mqtt/compressor.hpp"
#include "korakit/mqtt/conn_state.hpp"

struct mosquitto;
struct mosquitto_message;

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

/// Who the transport is to the broker, and at which QoS it subscribes and publishes.
struct TransportSettings {
  std::string server_uri;  // "tcp://host:port"
  std::string client_id;
  std::string username;  // none: anonymous
  std::string password;
  bool clean_session = true;
  std::uint8_t sub_qos = 1;
  std::uint8_t pub_qos = 1;
};

/// Waits that last seconds in production; tests shorten them.
struct TransportOptions {
  /// Reads the pauses between start attempts (i² s).
  base::Clock* clock = &base::SystemClock();
  /// How long `Subscribe` waits for the broker's answer.
  std::chrono::steady_clock::duration subscribe_timeout = std::chrono::seconds(20);
  /// Places in the main queue between the client's network thread and the consumer.
  std::size_t main_queue_capacity = 100;
  /// How long the consumer may take nothing while the main queue is full and the network
  /// thread waits for room before the transport calls it "main msg queue stuck" and stops.
  std::chrono::steady_clock::duration stuck_after = std::chrono::seconds(5);
  /// Called on the client's network thread after each publication it queued, for the owner to
  /// call `DeliverPending` on its own thread. It must not block.
  std::function<void()> on_incoming;
};

/// The service's connection to the hub's MQTT broker (libmosquitto underneath, with its own
/// network thread).
///
/// Publications arrive on the client's network thread, which only moves them onto a bounded
/// main queue (`main_queue_capacity`) and calls `on_incoming`. The owner is the consumer: on its
/// own thread it has them decoded ("j1" JSON, "j1c1" gzip JSON, `DecodePublication`) and handed
/// to the message handler with `DeliverPending`, one at a time. When the queue is full the network
/// thread waits for room: it then reads nothing more from the broker, whose session queue keeps
/// the excess (its own limit, `max_queued_messages`, is then what bounds a burst), while
/// publications from other threads are only queued by the library and go out once it reads
/// again. The client reconnects by itself (1 s, doubling to 600 s); subscriptions are remembered
/// and renewed in one request on every reconnection. When the network thread has waited for room
/// while connected and the owner has taken nothing for `stuck_after`, the error handler hears
/// "main msg queue stuck" and the transport stops: it hands over nothing more and reads no
/// further; `Stop` closes the connection.
///
/// Thread-safety: `Subscribe` and `Stop` may be called from any thread once `Start` has
/// returned, `Publish` from one thread at a time (its "j1c1" compressor has no lock; the
/// service publishes from its event loop alone), `DeliverPending` from the owner's thread;
/// `SetMessageHandler` and `Start` belong to the owner, before anything else. Started once; not
/// restarted after `Stop`.
class MqttTransport {
 public:
  /// Topic text, parsed address, decoded envelope and the payload bytes as received. Address
  /// and envelope are the handler's to keep: it may move them away.
  using MessageHandler = std::function<void(const std::string& topic, Address&& address,
                                            KoraMessage&& message, const std::string& payload)>;
  using ErrorHandler = std::function<void(const base::Error&)>;

  MqttTransport(TransportSettings settings, ErrorHandler error_handler,
                TransportOptions options = {});
  ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  void SetMessageHandler(MessageHandler handler);

  /// Connects (10 attempts, i² s apart, each waiting at most `timeout`) and waits until the
  /// connection is usable.
  base::Error Start(std::chrono::steady_clock::duration timeout);
  /// Subscribes at the subscription QoS and remembers the topic; blank topics are ignored.
  base::Error Subscribe(std::string_view topic);
  /// Hands the envelope to the client for `topic` and returns without waiting for the broker.
  base::Error Publish(const PublishTopic& topic, const KoraMessage& message);
  /// Disconnects; nothing is handed over once it has begun. Idempotent.
  void Stop();
  /// Decodes and hands to the message handler at most `max` queued publications, in arrival
  /// order, on the caller's thread; returns how many it took. Nothing once stopped.
  std::size_t DeliverPending(std::size_t max);
  /// How many publications found the main queue full and waited for room; from any thread.
  std::uint64_t Overflows() const { return mainQueueOverflows_.load(); }

 private:
  struct RawPublication {
    std::string topic;
    std::string payload;
  };

  base::Error ConnectOnce(std::chrono::steady_clock::duration timeout);

  // The client's callbacks, on its network thread.
  static void OnConnectCb(mosquitto* m, void* self, int rc);
  static void OnDisconnectCb(mosquitto* m, void* self, int rc);
  static void OnSubscribeCb(mosquitto* m, void* self, int mid, int count, const int* granted);
  static void OnMessageCb(mosquitto* m, void* self, const mosquitto_message* msg);
  void onConnected(int rc);
  void onDisconnected(int rc);
  void onSubscribed(int mid, bool granted);
  void onConnectionNotifEvt(ConnectionEvent event);
  void onMessage(std::string topic, std::string payload);
  bool WaitForRoom(RawPublication& pub, const base::Event& done);
  std::size_t Room() const;
  void ReadNoFurther();

  void handleIncomingMessage(const RawPublication& pub);
  void TookOne();
  void disconnect();

  const TransportSettings settings_;
  const ErrorHandler errorHandler_;
  const TransportOptions options_;
  const int startFailRetryCount_ = 10;

  MessageHandler msgHandler_;

  mosquitto* mosq_ = nullptr;  // the one client, made with the transport
  bool loopRunning_ = false;   // its network thread; Start and Stop only
  base::Event closing_;        // raised when the transport closes the connection

  ConnStateT connState_;
  base::Chan<RawPublication> mainQueue_;
  std::atomic<bool> consuming_{false};        // the owner has begun to take
  std::atomic<int> mainQueueOverflowCnt_{0};  // full in a row: the first 20 are logged
  std::atomic<std::uint64_t> mainQueueOverflows_{0};
  // When the consumer last took a publication (the transport's clock, since its epoch).
  std::atomic<std::chrono::steady_clock::rep> lastTaken_{0};

  // Guards what the network thread shares with Start and Subscribe; held for no wait.
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> subs_;   // every subscription, renewed on each connection
  std::map<int, bool> subAcks_;  // broker answers not yet taken by `Subscribe`: granted?
  bool attempting_ = false;      // a start attempt waits for the broker's answer,
  std::optional<int> connack_;   // which is this
  bool established_ = false;     // the broker accepted the current connection
  int renewalMid_ = -1;          // the renewal waiting for its answer
  std::uint64_t renewalEpoch_ = 0;

  MsgCompressor compressor_;

  std::mutex stop_mu_;  // serializes Stop
  bool stopped_ = false;
};

std::unique_ptr<MqttTransport> NewMqttTransport(TransportSettings settings,
                                                MqttTransport::ErrorHandler error_handler,
                                                TransportOptions options = {});

}  // namespace korakit
