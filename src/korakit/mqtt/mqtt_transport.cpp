#include "korakit/mqtt/mqtt_transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include <mosquitto.h>

#include "base/gofmt.hpp"
#include "korakit/mqtt/publication.hpp"
#include "logging/fault.hpp"
#include "logging/logger.hpp"

namespace korakit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How often a network thread that waits for room in the main queue looks at the consumer.
constexpr milliseconds kRoomPoll{100};
// A publication that faults is reported in the transport's words,
// "[korakit] handleIncomingMessage crash <fault>", and absorbed.
constexpr logging::FaultStyle kPublicationFault{"[korakit] %s crash %v", logging::Level::kError};

bool IsBlank(std::string_view s) {
  for (unsigned char c : s) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

// The library's words for a result code; its system errors in the system's words.
base::Error MosqError(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return base::Error::New(std::strerror(errno));
  return base::Error::New(mosquitto_strerror(rc));
}

// Keep-alive of the connection, and the pauses of the client's own reconnection.
constexpr int kKeepAliveSeconds = 30;
constexpr unsigned kReconnectFirstSeconds = 1;
constexpr unsigned kReconnectMaxSeconds = 600;

struct BrokerEndpoint {
  std::string scheme;
  std::string host;
  std::string port;
};

// "tcp://host:1883", "mqtt://[::1]:1883", "ws://host:80/mqtt", "host" …
BrokerEndpoint ParseServerUri(std::string_view uri) {
  std::string_view scheme;
  if (auto p = uri.find("://"); p != std::string_view::npos) {
    scheme = uri.substr(0, p);
    uri.remove_prefix(p + 3);
  }
  if (auto slash = uri.find('/'); slash != std::string_view::npos) uri = uri.substr(0, slash);
  BrokerEndpoint ep;
  ep.scheme = std::string(scheme);
  if (scheme == "ssl" || scheme == "mqtts") {
    ep.port = "8883";
  } else if (scheme == "ws") {
    ep.port = "80";
  } else if (scheme == "wss") {
    ep.port = "443";
  } else {
    ep.port = "1883";
  }
  if (!uri.empty() && uri.front() == '[') {
    auto close = uri.find(']');
    if (close == std::string_view::npos) return ep;
    ep.host = std::string(uri.substr(1, close - 1));
    auto rest = uri.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') ep.port = std::string(rest.substr(1));
    return ep;
  }
  if (auto colon = uri.rfind(':'); colon != std::string_view::npos) {
    ep.host = std::string(uri.substr(0, colon));
    ep.port = std::string(uri.substr(colon + 1));
  } else {
    ep.host = std::string(uri);
  }
  return ep;
}

}  // namespace

std::string connectionNotifStr(int event) {
  switch (static_cast<ConnectionEvent>(event)) {
    case ConnectionEvent::kConnected:
      return "connected";
    case ConnectionEvent::kConnecting:
      return "connecting";
    case ConnectionEvent::kConnectionFailed:
      return "connection_failed";
    case ConnectionEvent::kConnectionLost:
      return "connection_lost";
    case ConnectionEvent::kBroker:
      return "broker";
    case ConnectionEvent::kBrokerFailed:
      return "broker_failed";
  }
  return gofmt::Sprintf("unknown(%d)", event);
}

MqttTransport::MqttTransport(TransportSettings settings, ErrorHandler error_handler,
                             TransportOptions options)
    : settings_(std::move(settings)),
      errorHandler_(std::move(error_handler)),
      options_(options),
      mainQueue_(SIZE_MAX) {
  static std::once_flag lib_once;
  std::call_once(lib_once, [] { mosquitto_lib_init(); });
  mosq_ = mosquitto_new(settings_.client_id.c_str(), settings_.clean_session, this);
  if (mosq_ == nullptr) return;  // Start reports it
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_reconnect_delay_set(mosq_, kReconnectFirstSeconds, kReconnectMaxSeconds, true);
  // MQTT 3.1.1 allows a password only together with a user name.
  if (!settings_.username.empty()) {
    mosquitto_username_pw_set(mosq_, settings_.username.c_str(),
                              settings_.password.empty() ? nullptr : settings_.password.c_str());
  }
  mosquitto_connect_callback_set(mosq_, &MqttTransport::OnConnectCb);
  mosquitto_disconnect_callback_set(mosq_, &MqttTransport::OnDisconnectCb);
  mosquitto_subscribe_callback_set(mosq_, &MqttTransport::OnSubscribeCb);
  mosquitto_message_callback_set(mosq_, &MqttTransport::OnMessageCb);
}

std::unique_ptr<MqttTransport> NewMqttTransport(TransportSettings settings,
                                                MqttTransport::ErrorHandler error_handler,
                                                TransportOptions options) {
  return std::make_unique<MqttTransport>(std::move(settings), std::move(error_handler), options);
}

MqttTransport::~MqttTransport() {
  Stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

void MqttTransport::SetMessageHandler(MessageHandler handler) { msgHandler_ = std::move(handler); }

void MqttTransport::OnConnectCb(mosquitto*, void* self, int rc) {
  static_cast<MqttTransport*>(self)->onConnected(rc);
}
void MqttTransport::OnDisconnectCb(mosquitto*, void* self, int rc) {
  static_cast<MqttTransport*>(self)->onDisconnected(rc);
}
void MqttTransport::OnSubscribeCb(mosquitto*, void* self, int mid, int count, const int* granted) {
  // MQTT 3.1.1 answers a refused topic with 0x80.
  bool ok = true;
  for (int i = 0; i < count; ++i) ok = ok && granted[i] < 0x80;
  static_cast<MqttTransport*>(self)->onSubscribed(mid, ok);
}
void MqttTransport::OnMessageCb(mosquitto*, void* self, const mosquitto_message* msg) {
  static_cast<MqttTransport*>(self)->onMessage(
      msg->topic, std::string(static_cast<const char*>(msg->payload),
                              static_cast<std::size_t>(msg->payloadlen)));
}

base::Error MqttTransport::ConnectOnce(std::chrono::steady_clock::duration timeout) {
  onConnectionNotifEvt(ConnectionEvent::kConnecting);
  const BrokerEndpoint ep = ParseServerUri(settings_.server_uri);
  base::Error err;
  if (mosq_ == nullptr) {
    err = base::Error::New("no client");
  } else if (!ep.scheme.empty() && ep.scheme != "tcp" && ep.scheme != "mqtt") {
    // The hub's broker is spoken to in plain TCP on loopback; TLS and WebSocket addresses would
    // need settings the configuration does not have.
    err = base::Errorf("unsupported broker address scheme %s", ep.scheme);
  } else if (ep.host.empty() || ep.port.empty() ||
             ep.port.find_first_not_of("0123456789") != std::string::npos) {
    err = base::Errorf("bad broker address %s", settings_.server_uri);
  } else {
    {
      std::lock_guard lock(mu_);
      attempting_ = true;
      connack_.reset();
    }
    // The connection itself is made here; the broker's answer comes on the network thread.
    if (const int rc =
            mosquitto_connect(mosq_, ep.host.c_str(), std::stoi(ep.port), kKeepAliveSeconds);
        rc != MOSQ_ERR_SUCCESS) {
      err = MosqError(rc);
    } else if (!loopRunning_) {
      if (const int lrc = mosquitto_loop_start(mosq_); lrc != MOSQ_ERR_SUCCESS) {
        err = MosqError(lrc);
      } else {
        loopRunning_ = true;
      }
    }
    if (!err) {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, timeout, [this] { return connack_.has_value(); })) {
        err = errTokenTimeout;
      } else if (*connack_ != 0) {
        err = base::Error::New(mosquitto_connack_string(*connack_));
      }
    }
    std::lock_guard lock(mu_);
    attempting_ = false;
  }
  if (err) {
    onConnectionNotifEvt(ConnectionEvent::kConnectionFailed);
    // The client would otherwise go on reconnecting by itself; the attempts here are counted
    // and paced.
    disconnect();
  }
  return err;
}

void MqttTransport::TookOne() {
  lastTaken_.store(options_.clock->Now().time_since_epoch().count());
}

base::Error MqttTransport::Start(std::chrono::steady_clock::duration timeout) {
  connState_.Init();
  TookOne();  // a consumer that has taken nothing yet is measured from the start
  const auto done = connState_.DoneC();

  base::Error err;
  bool connected = false;
  for (int i = 1; i <= startFailRetryCount_; ++i) {
    if (i > 1) {
      if (options_.clock->SleepFor(seconds(i * i), done.get())) return err;
      logging::Warnf("[korakit] MQTT connect failed %d/%d err: %v", i, startFailRetryCount_, err);
    }
    err = ConnectOnce(timeout);
    if (!err) {
      connected = true;
      break;
    }
  }
  if (!connected) return err;

  return connState_.WaitConnected(timeout);
}

// On the network thread: the broker's answer to a connection, the first or one the client made
// by itself after a loss. The renewal of the subscriptions is sent without waiting; the
// connection counts as usable once the broker has answered it.
void MqttTransport::onConnected(int rc) {
  {
    std::lock_guard lock(mu_);
    if (attempting_) connack_ = rc;
    established_ = rc == 0;
  }
  cv_.notify_all();
  if (rc != 0) {
    onConnectionNotifEvt(ConnectionEvent::kConnectionFailed);
    return;
  }
  const int one = 1;
  ::setsockopt(mosquitto_socket(mosq_), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  onConnectionNotifEvt(ConnectionEvent::kConnected);
  logging::Infof("[korakit] '%s' connected to the broker", settings_.client_id);

  const std::uint64_t epoch = connState_.Epoch();
  std::vector<std::string> topics;
  {
    std::lock_guard lock(mu_);
    topics.assign(subs_.begin(), subs_.end());
  }
  if (topics.empty()) {
    connState_.OnConnect(epoch);
    return;
  }
  std::vector<char*> texts;
  for (auto& t : topics) texts.push_back(t.data());
  int mid = 0;
  // Every subscription is made at the subscription QoS, so one request carries them all.
  const int src = mosquitto_subscribe_multiple(mosq_, &mid, static_cast<int>(texts.size()),
                                               texts.data(), settings_.sub_qos, 0, nullptr);
  if (src != MOSQ_ERR_SUCCESS) {
    logging::Errorf("[korakit] Subscribe error:%s", MosqError(src).text());
    connState_.OnConnect(epoch);
    return;
  }
  std::lock_guard lock(mu_);
  renewalMid_ = mid;
  renewalEpoch_ = epoch;
}

void MqttTransport::onSubscribed(int mid, bool granted) {
  std::uint64_t renewed = 0;
  bool renewal = false;
  {
    std::lock_guard lock(mu_);
    if (mid == renewalMid_) {
      renewal = true;
      renewed = renewalEpoch_;
      renewalMid_ = -1;
    } else {
      subAcks_[mid] = granted;
    }
  }
  if (!renewal) {
    cv_.notify_all();
    return;
  }
  if (!granted) logging::Errorf("[korakit] Subscribe error:%s", std::string("refused"));
  connState_.OnConnect(renewed);
}

void MqttTransport::onDisconnected(int rc) {
  bool was_established = false;
  {
    std::lock_guard lock(mu_);
    was_established = established_;
    established_ = false;
    if (renewalMid_ != -1) {
      // A connection lost before its renewal was answered gets its own when the client has
      // reconnected.
      logging::Errorf("[korakit] Subscribe error:%s", errConnectionLost.text());
      renewalMid_ = -1;
    }
  }
  // rc 0: the transport's own disconnect.
  if (rc == 0 || !was_established) return;
  onConnectionNotifEvt(ConnectionEvent::kConnectionLost);
  logging::Warnf("[korakit] Client=%s lost connection with the broker err: %v", settings_.client_id,
                 MosqError(rc).text());
  connState_.OnConnectionLost();
}

void MqttTransport::onConnectionNotifEvt(ConnectionEvent event) {
  logging::Debugf("[korakit] Client=%s notification %s", settings_.client_id,
                  connectionNotifStr(static_cast<int>(event)));
}

void MqttTransport::onMessage(std::string topic, std::string payload) {
  RawPublication pub{std::move(topic), std::move(payload)};
  const auto done = connState_.DoneC();
  if (done->IsSet()) {
    ReadNoFurther();
    return;
  }
  if (mainQueue_.try_send_keeping(pub, Room())) {
    mainQueueOverflowCnt_.store(0);
  } else if (!WaitForRoom(pub, *done)) {
    return;
  }
  if (options_.on_incoming) options_.on_incoming();
}

// Until the consumer first takes, the start is still subscribing: the network thread, which
// also writes the subscriptions and reads the broker's answers behind whatever the broker
// delivers first, must not wait then. A persistent session's backlog comes at once, before the
// consumer runs, so the queue takes all of it; it is bounded by the broker's own limit on what it
// keeps for a client (`max_queued_messages`).
std::size_t MqttTransport::Room() const {
  return consuming_.load() ? options_.main_queue_capacity : SIZE_MAX;
}

// The queue is full: the network thread waits for room instead of dropping the publication.
// Meanwhile the client reads nothing more, so the broker keeps what follows in this client's
// session queue, and nothing is lost on the way; publications from other threads are queued by
// the library and go out once it reads again. A consumer that goes on taking is merely slow; one
// that has taken nothing for `stuck_after` while connected is stuck, and the transport stops.
bool MqttTransport::WaitForRoom(RawPublication& pub, const base::Event& done) {
  ++mainQueueOverflows_;
  if (++mainQueueOverflowCnt_ <= 20) logging::Errorf("[korakit] Main msg queue overflow");
  while (!mainQueue_.send_keeping(pub, done, kRoomPoll, Room())) {
    if (done.IsSet()) break;
    if (!connState_.IsConnected()) continue;
    const auto taken = std::chrono::steady_clock::duration(lastTaken_.load());
    if (options_.clock->Now().time_since_epoch() - taken < options_.stuck_after) continue;
    // Stopped before it is told, so that the owner, which the report may wake, is handed
    // nothing more.
    connState_.OnDone();
    if (errorHandler_) errorHandler_(base::Error::New("main msg queue stuck"));
    logging::Debugf("[korakit] Stop connection");
    break;
  }
  if (!done.IsSet()) return true;
  ReadNoFurther();
  return false;
}

// Stopped: the network thread reads nothing more until the connection is closed, so that what
// the broker has not handed over yet stays in this client's session queue. The publication in
// hand is the only one lost.
void MqttTransport::ReadNoFurther() { closing_.Wait(); }

std::size_t MqttTransport::DeliverPending(std::size_t max) {
  consuming_.store(true);
  const auto done = connState_.DoneC();
  std::size_t taken = 0;
  while (taken < max && !done->IsSet()) {
    auto pub = mainQueue_.try_recv();
    if (!pub) break;
    ++taken;
    TookOne();
    handleIncomingMessage(*pub);
  }
  return taken;
}

void MqttTransport::handleIncomingMessage(const RawPublication& pub) {
  // One bad publication is logged and lost; the transport goes on with the next.
  logging::Guard(
      "handleIncomingMessage",
      [&] {
        auto read = DecodePublication(pub.topic, pub.payload);
        if (!read.ok()) return;
        if (msgHandler_) {
          msgHandler_(pub.topic, std::move(read->address), std::move(read->message), pub.payload);
        }
      },
      kPublicationFault);
}

void MqttTransport::disconnect() {
  // Lets a network thread that holds back at the stop go on, to the disconnection.
  if (connState_.DoneC()->IsSet()) closing_.Set();
  if (mosq_ == nullptr) return;
  const int rc = mosquitto_disconnect(mosq_);
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
    logging::Debugf("[korakit] Client=%s disconnect err: %v", settings_.client_id,
                    MosqError(rc).text());
  }
  // The network thread ends once the disconnection is written; not from the thread itself.
  if (loopRunning_) {
    mosquitto_loop_stop(mosq_, false);
    loopRunning_ = false;
  }
}

base::Error MqttTransport::Subscribe(std::string_view topic) {
  if (IsBlank(topic)) return {};
  // Remembered before it is sent, so that a reconnection meanwhile renews it too; forgotten
  // again when the broker did not take it.
  const std::string key(topic);
  bool known = false;
  {
    std::lock_guard lock(mu_);
    known = !subs_.insert(key).second;
  }
  base::Error err;
  int mid = 0;
  if (const int rc = mosquitto_subscribe(mosq_, &mid, key.c_str(), settings_.sub_qos);
      rc != MOSQ_ERR_SUCCESS) {
    err = rc == MOSQ_ERR_NO_CONN ? base::Error::New("not connected") : MosqError(rc);
  } else {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, options_.subscribe_timeout, [&] { return subAcks_.count(mid) != 0; })) {
      err = errTokenTimeout;
    } else {
      if (!subAcks_[mid]) err = base::Error::New("subscription refused");
      subAcks_.erase(mid);
    }
  }
  if (err && !known) {
    std::lock_guard lock(mu_);
    subs_.erase(key);
  }
  return err;
}

base::Error MqttTransport::Publish(const PublishTopic& to, const KoraMessage& message) {
  if (to.error()) return to.error();
  const std::string& type = to.address().PayloadType;
  base::Result<std::string> payload = base::Error{};
  if (type == "j1") {
    payload = message.SerializeToJson();
  } else if (type == "j1c1") {
    payload = compressor_.CompressKoraMsg(message);
  } else {
    return base::Errorf("unknown payload type=%v", type);
  }
  if (!payload.ok()) return payload.error();

  const std::string& topic = to.wire();
  logging::Tracef("[korakit] Publishing msg to topic:%s", topic);
  if (mosq_ == nullptr) return base::Error::New("not connected");
  const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload->size()),
                                   payload->data(), settings_.pub_qos, false);
  // Above QoS 0 the client keeps what it could not send yet and sends it once reconnected: a
  // report published during a broker restart is not lost.
  if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && settings_.pub_qos > 0)) return {};
  // The outcome is not the caller's concern, but a refused hand-over must leave a trace.
  logging::Warnf("[korakit] Publish to topic=%s err: %v", topic, MosqError(rc).text());
  return {};
}

void MqttTransport::Stop() {
  std::lock_guard lock(stop_mu_);
  logging::Debugf("[korakit] Stop connection");
  connState_.OnDone();
  if (!stopped_) disconnect();
  stopped_ = true;
  logging::Debugf("[korakit] Connection stopped");
}

}  // namespace korakit
