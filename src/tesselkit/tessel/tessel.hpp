#pragma once

// The service's WebSocket client to the hub core, Tessel.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "tesselkit/infrastructure/infrastructure.hpp"
#include "tesselkit/model/model.hpp"
#include "tesselkit/tessel/client_status.hpp"

namespace tesselkit::tessel {

class WsConnection;
struct ReadResult;

// Sentinels, compared by identity (`Error::Is`).
/// The failure of a request whose response did not come in time ("Timeout").
extern const base::Error errRequestTimeout;
/// The failure of a start or request cut short by `Stop`.
extern const base::Error errStopped;

/// Timings; production uses the defaults. Tests shorten them or run them in simulated time.
struct Options {
  /// Arms the pauses and time-outs below; must outlive the client.
  base::Clock* clock = &base::SystemClock();
  /// Between two failed dial attempts.
  std::chrono::milliseconds retry_pause{2000};
  /// Before reconnecting after the connection ended.
  std::chrono::milliseconds reconnect_pause{3000};
  /// How long a request waits for its response.
  std::chrono::milliseconds request_timeout{5000};
  /// Consecutive read failures, other than the three close codes that reconnect at once, after
  /// which the connection is taken as broken and replaced.
  int max_read_failures = 3;
};

/// Keeps the one WebSocket connection to the hub core on the service's event loop: reads every
/// frame, answers the service's own "get" requests from the responses, enriches the requests
/// other clients send to the hub core with the cached state of their target, reloads what
/// other clients changed into the hub data cache `InfraClient`, and hands every other message
/// to the message handlers. Reports each link status to the status handler.
///
/// Thread-safety: none. Every call belongs to the loop's thread, and every handler runs there.
/// Destroy the client on the loop's thread, or once the loop has stopped running.
class TesselClient {
 public:
  using Reply = std::function<void(base::Result<model::TesselMsg>)>;
  using MessageHandler = std::function<void(const model::TesselMsg&)>;
  using StatusHandler = std::function<void(ClientStatus)>;

  /// Stores the endpoint ("host:port"); nothing is connected yet.
  TesselClient(boost::asio::io_context& loop, std::string host, Options options = {});
  ~TesselClient();
  TesselClient(const TesselClient&) = delete;
  TesselClient& operator=(const TesselClient&) = delete;

  /// The hub data cache, owned by the client.
  infrastructure::Infrastructure InfraClient;

  /// Where the link status goes: offline after each failed dial attempt and its pause,
  /// recovered after failed attempts, then online.
  void OnStatus(StatusHandler handler) { status_ = std::move(handler); }

  /// Adds a handler that gets every message that is not a response, from the next frame on,
  /// after the ones added before it.
  void AddMessageHandler(MessageHandler handler) { handlers_.push_back(std::move(handler)); }

  /// Connects, retrying every 2 s without end until stopped, then reads. `connected` (may be
  /// empty) runs once the connection is up, or with `errStopped` when the client is stopped
  /// first.
  void Start(std::function<void(base::Error)> connected = {});

  /// Ends the connect sequence, the read loop and the connection; every request waiting for
  /// its response fails with `errStopped`. A later request starts the client again.
  void Stop();

  /// Sends one "get" request for `components`; `reply` gets the response, `errRequestTimeout`
  /// after the request timeout, or `errStopped` when the client is stopped meanwhile. Starts a
  /// stopped client first; waits for a connect sequence under way.
  void GetInfrastructure(const std::vector<std::string>& components, Reply reply);

  /// Applies a reload to the cache; a fault inside ends the process as the hub core client's.
  void Apply(const infrastructure::UpdateEvent& update);

  /// Connected, or reconnecting after the connection ended; false once stopped.
  bool isRunning() const { return isRunning_; }

 private:
  struct Request {
    std::vector<std::string> components;
    bool sent = false;
    std::int32_t id = 0;
    // Cleared when the connection it went out on is replaced: its answer cannot come any more,
    // and it ends by its time-out.
    bool matchable = true;
    Reply reply;
    std::unique_ptr<base::LoopTimer> timeout;
  };

  void BeginConnect(std::uint64_t run);
  void Dial(std::uint64_t run);
  void Dialled(std::uint64_t run, const std::shared_ptr<WsConnection>& conn, base::Error err);
  void Report(ClientStatus status);
  void ReadNext(std::uint64_t run);
  void OnRead(std::uint64_t run, ReadResult read);
  void EndReadLoop();
  void Deliver(model::TesselMsg& msg);
  void Send(std::uint64_t key);
  void Finish(std::uint64_t key, base::Result<model::TesselMsg> result);
  void Unmatch();
  void Reload(const std::string& component);

  boost::asio::io_context& loop_;
  const std::string url_;  // "ws://HOST/ws"
  const Options options_;
  std::mt19937 rng_;

  StatusHandler status_;
  std::vector<MessageHandler> handlers_;

  // Every start, stop and reconnect begins a new run; a handler of an older one does nothing.
  std::uint64_t run_ = 0;
  bool isRunning_ = true;
  bool connecting_ = false;
  bool reading_ = false;  // the read loop is under way: reading, or pausing to reconnect
  bool failedBefore_ = false;
  int readFailures_ = 0;  // consecutive read failures that were not a close
  std::shared_ptr<WsConnection> current_;
  std::shared_ptr<WsConnection> dialing_;
  std::unique_ptr<base::LoopTimer> pause_;
  std::vector<std::function<void(base::Error)>> onConnected_;

  std::uint64_t nextKey_ = 0;
  std::map<std::uint64_t, Request> requests_;  // in the order they were asked

  // Handlers still queued on the loop when the client is destroyed find it gone through this.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

/// Builds a client for the endpoint "host:port" (the configured "TesselEndpoint").
std::unique_ptr<TesselClient> NewTesselClient(boost::asio::io_context& loop, std::string host,
                                              Options options = {});

/// Adds the cached state of a "request" message's target to its `Request`, so that consumers
/// see the object as it stood before the change; other messages pass unchanged.
void addExtraInfo(model::TesselMsg& msg, const infrastructure::Infrastructure& infra);

/// Whether the client reloads the message's component: an "edit" or "add" not made by the
/// service's own timeline responder ("slate_kite"), or a "set" of the house.
bool NeedsReload(const model::Msg& msg);

}  // namespace tesselkit::tessel
