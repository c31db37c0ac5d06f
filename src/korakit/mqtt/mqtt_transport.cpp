#include "korakit/mqtt/mqtt_transport.hpp"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <MQTTAsync.h>

#include <mqtt/async_client.h>

#include "base/gofmt.hpp"
#include "korakit/mqtt/publication.hpp"
#include "logging/fault.hpp"
#include "logging/logger.hpp"

namespace korakit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Publications the client holds before they are written: a burst of answers, or everything
// published while the client reconnects, which then waits for the new connection instead of
// failing (a report published during a broker restart is not lost). The library's default
// refuses a burst of a few hundred.
constexpr int kMaxBufferedMessages = 1000;
// A publication that faults is reported in the transport's words,
// "[korakit] handleIncomingMessage crash <fault>", and absorbed.
constexpr logging::FaultStyle kPublicationFault{"[korakit] %s crash %v", logging::Level::kError};
// Room for the client's disconnect to complete after its 250 ms of grace.
constexpr milliseconds kDisconnectWait{2000};

bool IsBlank(std::string_view s) {
  for (unsigned char c : s) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

// The client's waits take whole milliseconds.
milliseconds Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::ceil<milliseconds>(d);
}

base::Error FromPaho(const mqtt::exception& e) { return base::Error::New(e.what()); }

mqtt::connect_options DefaultConnectOptions(bool clean_session, const std::string& username,
                                            const std::string& password) {
  mqtt::connect_options opts;
  opts.set_mqtt_version(MQTTVERSION_3_1_1);
  opts.set_clean_session(clean_session);
  opts.set_keep_alive_interval(seconds(30));
  opts.set_connect_timeout(seconds(30));
  opts.set_automatic_reconnect(seconds(1), seconds(600));
  // MQTT 3.1.1 allows a password only together with a user name.
  if (!username.empty()) {
    opts.set_user_name(username);
    if (!password.empty()) opts.set_password(password);
  }
  return opts;
}

struct BrokerEndpoint {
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

bool SamePeer(const sockaddr_storage& peer, const addrinfo& ai) {
  if (peer.ss_family != ai.ai_family) return false;
  if (peer.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    const auto* b = reinterpret_cast<const sockaddr_in*>(ai.ai_addr);
    return a.sin_port == b->sin_port && a.sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(ai.ai_addr);
    return a.sin6_port == b->sin6_port &&
           std::memcmp(&a.sin6_addr, &b->sin6_addr, sizeof a.sin6_addr) == 0;
  }
  return false;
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

int SetTcpNoDelayToBroker(std::string_view server_uri) {
  const BrokerEndpoint ep = ParseServerUri(server_uri);
  if (ep.host.empty()) return 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(ep.host.c_str(), ep.port.c_str(), &hints, &found) != 0) return 0;

  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd == own) continue;
      struct stat st;
      if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      int proto = 0;
      socklen_t plen = sizeof proto;
      if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PROTOCOL, &proto, &plen) != 0 ||
          proto != IPPROTO_TCP) {
        continue;
      }
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        continue;
      }
      for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (!SamePeer(peer, *ai)) continue;
        const int one = 1;
        if (::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) {
          ++count;
        }
        break;
      }
    }
    ::closedir(dir);
  }
  ::freeaddrinfo(found);
  return count;
}

MqttTransport::MqttTransport(std::string server_uri, std::string client_id, std::string username,
                             std::string password, bool clean_session, std::uint8_t sub_qos,
                             std::uint8_t pub_qos, ErrorHandler error_handler,
                             TransportOptions options)
    : server_uri_(std::move(server_uri)),
      client_id_(std::move(client_id)),
      username_(std::move(username)),
      password_(std::move(password)),
      clean_session_(clean_session),
      subQos_(sub_qos),
      pubQos_(pub_qos),
      errorHandler_(std::move(error_handler)),
      options_(options),
      mainQueue_(options.main_queue_capacity),
      renewalListener_(std::make_unique<RenewalListener>(*this)) {}

std::unique_ptr<MqttTransport> NewMqttTransport(std::string server_uri, std::string client_id,
                                                std::string username, std::string password,
                                                bool clean_session, std::uint8_t sub_qos,
                                                std::uint8_t pub_qos,
                                                MqttTransport::ErrorHandler error_handler,
                                                TransportOptions options) {
  return std::make_unique<MqttTransport>(std::move(server_uri), std::move(client_id),
                                         std::move(username), std::move(password), clean_session,
                                         sub_qos, pub_qos, std::move(error_handler), options);
}

MqttTransport::~MqttTransport() {
  Stop();
  if (incMsgsThread_.joinable()) incMsgsThread_.join();
  std::shared_ptr<mqtt::async_client> last;
  {
    std::lock_guard lock(client_mu_);
    last = std::move(client_);
  }
}

void MqttTransport::SetMessageHandler(MessageHandler handler) { msgHandler_ = std::move(handler); }

std::shared_ptr<mqtt::async_client> MqttTransport::Client() const {
  std::lock_guard lock(client_mu_);
  return client_;
}

// Paho's TLS build sets up OpenSSL eagerly on its first client (algorithm tables, error strings),
// which costs the hub about 1.4 MB of resident memory for a plain TCP link to the local broker.
// OpenSSL initialises itself on first use, so an ssl:// broker URL still works without it.
namespace {
void LeaveOpenSslInitToFirstUse() {
  static std::once_flag once;
  std::call_once(once, [] {
    MQTTAsync_init_options init = MQTTAsync_init_options_initializer;
    init.do_openssl_init = 0;
    MQTTAsync_global_init(&init);
  });
}
}  // namespace

std::shared_ptr<mqtt::async_client> MqttTransport::NewClient() {
  LeaveOpenSslInitToFirstUse();
  mqtt::create_options create(MQTTVERSION_3_1_1);
  create.set_send_while_disconnected(true);
  create.set_max_buffered_messages(kMaxBufferedMessages);
  auto client = std::make_shared<mqtt::async_client>(
      server_uri_, client_id_, create, static_cast<mqtt::iclient_persistence*>(nullptr));
  const std::uint64_t gen = ++generation_;
  client->set_connected_handler([this, gen](const std::string&) {
    if (gen != generation_) return;
    SetTcpNoDelayToBroker(server_uri_);
    onConnectionNotifEvt(ConnectionEvent::kConnected);
    onConnect(gen, connState_.Epoch());
  });
  client->set_connection_lost_handler(
      [this, gen](const std::string& cause) { onConnectionLost(gen, cause); });
  client->set_message_callback(
      [this](mqtt::const_message_ptr msg) { onMessage(msg->get_topic(), msg->get_payload_str()); });
  std::lock_guard lock(client_mu_);
  client_ = client;
  return client;
}

base::Error MqttTransport::ConnectOnce(std::chrono::steady_clock::duration timeout) {
  base::Error err;
  std::shared_ptr<mqtt::async_client> client;
  onConnectionNotifEvt(ConnectionEvent::kConnecting);
  try {
    client = NewClient();
    auto token = client->connect(DefaultConnectOptions(clean_session_, username_, password_));
    if (!token->wait_for(Ms(timeout))) err = errTokenTimeout;
  } catch (const mqtt::exception& e) {
    err = FromPaho(e);
  }
  if (err) {
    onConnectionNotifEvt(ConnectionEvent::kConnectionFailed);
    // With automatic reconnection on, the client would keep retrying a failed first
    // connection by itself; the attempts here are counted and paced, so drop it.
    ++generation_;
    std::lock_guard lock(client_mu_);
    if (client_ == client) client_.reset();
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

  if (auto werr = connState_.WaitConnected(timeout)) return werr;

  std::lock_guard lock(stop_mu_);
  if (done->IsSet()) return errConnectionLost;
  if (options_.on_incoming) return {};
  incMsgsThread_ = std::thread([this, done] { handleIncomingMessages(done); });
  incMsgsRunning_.Wait();
  return {};
}

// One renewal of the subscriptions: the connection it was made for.
struct MqttTransport::Renewal {
  std::uint64_t generation;
  std::uint64_t epoch;
};

// The client calls this on its own thread when the broker has answered a renewal (or the
// request failed); each request carries its `Renewal` as the token's user context.
class MqttTransport::RenewalListener : public mqtt::iaction_listener {
 public:
  explicit RenewalListener(MqttTransport& transport) : transport_(transport) {}

 private:
  void on_success(const mqtt::token& tok) override {
    std::unique_ptr<Renewal> renewal(static_cast<Renewal*>(tok.get_user_context()));
    if (renewal) transport_.onRenewed(*renewal);
  }
  void on_failure(const mqtt::token& tok) override {
    std::unique_ptr<Renewal> renewal(static_cast<Renewal*>(tok.get_user_context()));
    if (renewal) {
      transport_.onRenewalFailed(*renewal, mqtt::exception(tok.get_return_code()).what());
    }
  }

  MqttTransport& transport_;
};

// On the client's thread, which must stay free to read the broker's answers: the renewal is
// sent without waiting, and the connection counts as usable once the broker has taken it.
void MqttTransport::onConnect(std::uint64_t generation, std::uint64_t epoch) {
  logging::Infof("[korakit] '%s' connected to the broker", client_id_);
  std::vector<std::string> topics;
  mqtt::iasync_client::qos_collection qos;
  {
    std::lock_guard lock(subscribeLock_);
    for (const auto& [topic, q] : subs_) {
      topics.push_back(topic);
      qos.push_back(q);
    }
  }
  auto client = Client();
  if (topics.empty() || !client) {
    connState_.OnConnect(epoch);
    return;
  }
  auto renewal = std::make_unique<Renewal>(Renewal{generation, epoch});
  try {
    client->subscribe(mqtt::string_collection::create(std::move(topics)), qos, renewal.get(),
                      *renewalListener_);
    renewal.release();  // the listener's now
  } catch (const mqtt::exception& e) {
    logging::Errorf("[korakit] Subscribe error:%s", std::string(e.what()));
    connState_.OnConnect(epoch);
  }
}

void MqttTransport::onRenewed(const Renewal& renewal) {
  if (renewal.generation != generation_) return;
  connState_.OnConnect(renewal.epoch);
}

void MqttTransport::onRenewalFailed(const Renewal& renewal, const std::string& error) {
  // A connection lost meanwhile gets its own renewal when the client has reconnected.
  if (connState_.Epoch() != renewal.epoch || connState_.DoneC()->IsSet() ||
      renewal.generation != generation_) {
    logging::Errorf("[korakit] Subscribe error:%s", errConnectionLost.text());
    return;
  }
  logging::Errorf("[korakit] Subscribe error:%s", error);
  connState_.OnConnect(renewal.epoch);
}

void MqttTransport::onConnectionLost(std::uint64_t generation, const std::string& cause) {
  if (generation != generation_) return;
  onConnectionNotifEvt(ConnectionEvent::kConnectionLost);
  logging::Warnf("[korakit] Client=%s lost connection with the broker err: %v", client_id_,
                 cause.empty() ? std::string("connection lost") : cause);
  connState_.OnConnectionLost();
}

void MqttTransport::onConnectionNotifEvt(ConnectionEvent event) {
  logging::Debugf("[korakit] Client=%s notification %s", client_id_,
                  connectionNotifStr(static_cast<int>(event)));
}

void MqttTransport::onMessage(std::string topic, std::string payload) {
  if (mainQueue_.try_send(RawPublication{std::move(topic), std::move(payload)})) {
    mainQueueOverflowCnt_.store(0);
    if (options_.on_incoming) options_.on_incoming();
    return;
  }
  ++mainQueueOverflows_;
  const int count = ++mainQueueOverflowCnt_;
  if (count <= 20) {
    logging::Errorf("[korakit] Main msg queue overflow");
    return;
  }
  if (!connState_.IsConnected()) return;
  // A consumer that keeps taking is slow, not stuck: on a busy hub the loop can be off the CPU
  // for a few milliseconds while the broker goes on delivering. Ending the process for that
  // would lose every alarm in the queue; the drops are what the overload costs.
  const auto taken = std::chrono::steady_clock::duration(lastTaken_.load());
  if (options_.clock->Now().time_since_epoch() - taken < options_.stuck_after) return;
  if (errorHandler_) errorHandler_(base::Error::New("main msg queue stuck"));
  // This is the client's delivery thread: raise the stop and let the consumer thread
  // disconnect, rather than wait here for a consumer that is stuck by definition.
  logging::Debugf("[korakit] Stop connection");
  connState_.OnDone();
}

void MqttTransport::handleIncomingMessages(std::shared_ptr<const base::Event> done) {
  incMsgsRunning_.Set();
  while (!done->IsSet()) {
    auto pub = mainQueue_.recv(*done);
    if (!pub || done->IsSet()) break;
    TookOne();
    handleIncomingMessage(*pub);
  }
  disconnect();
}

std::size_t MqttTransport::DeliverPending(std::size_t max) {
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
        if (msgHandler_) msgHandler_(pub.topic, read->address, read->message, pub.payload);
      },
      kPublicationFault);
}

void MqttTransport::disconnect() {
  auto client = Client();
  if (!client) return;
  try {
    client->disconnect(milliseconds(250))->wait_for(kDisconnectWait);
  } catch (const mqtt::exception& e) {
    logging::Debugf("[korakit] Client=%s disconnect err: %v", client_id_, std::string(e.what()));
  }
}

base::Error MqttTransport::Subscribe(std::string_view topic) {
  if (IsBlank(topic)) return {};
  auto client = Client();
  if (!client) return base::Error::New("not connected");
  // Remembered before it is sent, so that a reconnection meanwhile renews it too; forgotten
  // again when the broker did not take it.
  const std::string key(topic);
  bool known = false;
  {
    std::lock_guard lock(subscribeLock_);
    known = !subs_.emplace(key, subQos_).second;
  }
  base::Error err;
  try {
    auto token = client->subscribe(key, subQos_);
    if (!token->wait_for(Ms(options_.subscribe_timeout))) err = errTokenTimeout;
  } catch (const mqtt::exception& e) {
    err = FromPaho(e);
  }
  if (err && !known) {
    std::lock_guard lock(subscribeLock_);
    subs_.erase(key);
  }
  return err;
}

base::Error MqttTransport::Publish(Address address, const KoraMessage& message) {
  if (address.PayloadType.empty()) address.PayloadType = "j1";
  base::Result<std::string> payload = base::Error{};
  if (address.PayloadType == "j1") {
    payload = message.SerializeToJson();
  } else if (address.PayloadType == "j1c1") {
    payload = compressor_.CompressKoraMsg(message);
  } else {
    return base::Errorf("unknown payload type=%v", address.PayloadType);
  }
  if (!payload.ok()) return payload.error();

  const std::string topic = address.Serialize();
  logging::Tracef("[korakit] Publishing msg to topic:%s", topic);
  auto client = Client();
  if (!client) return base::Error::New("not connected");
  try {
    client->publish(topic, payload->data(), payload->size(), pubQos_, false);
  } catch (const mqtt::exception& e) {
    // The outcome is not the caller's concern, but a refused hand-over must leave a trace.
    logging::Warnf("[korakit] Publish to topic=%s err: %v", topic, std::string(e.what()));
  }
  return {};
}

void MqttTransport::Stop() {
  std::lock_guard lock(stop_mu_);
  logging::Debugf("[korakit] Stop connection");
  connState_.OnDone();
  if (incMsgsThread_.joinable()) {
    // From inside the message handler the consumer ends once the handler returns; the
    // destructor joins it then.
    if (incMsgsThread_.get_id() != std::this_thread::get_id()) incMsgsThread_.join();
  } else if (!stopped_) {
    disconnect();
  }
  stopped_ = true;
  logging::Debugf("[korakit] Connection stopped");
}

}  // namespace korakit
