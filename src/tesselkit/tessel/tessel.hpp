#pragma once

// The service's WebSocket client to the hub core, Tessel.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/event.hpp"
#include "tesselkit/infrastructure/infrastructure.hpp"
#include "tesselkit/model/model.hpp"
#include "tesselkit/tessel/client_status.hpp"

namespace tesselkit::tessel {

class WsConnection;

/// Room in every subscriber queue and in the status queue.
inline constexpr std::size_t kSubscriberCapacity = 10;
inline constexpr std::size_t kStatusCapacity = 10;

// Sentinels, compared by identity (`Error::Is`).
/// The failure of a request whose response did not come in time ("Timeout").
extern const base::Error errRequestTimeout;
/// The failure of a start or request cut short by `Stop` or by the client's destruction.
extern const base::Error errStopped;

/// Timings; production uses the defaults. Tests shorten them or run the pauses on a clock of
/// their own.
struct Options {
  /// Reads the pauses below; must outlive the client.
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

/// Keeps the one WebSocket connection to the hub core: reads every frame, answers the
/// service's own "get" requests from the responses, enriches the requests other clients send
/// to the hub core with the cached state of their target, and hands every other message to
/// the subscriber queues without ever waiting on one. Reports the link status on
/// `statusWatchdog` and keeps the hub data cache `InfraClient` current through its own
/// dispatcher (subscriber 0).
///
/// Thread-safety: every public operation may be called from any thread. `Start`, `Stop` and
/// whole requests are serialized by the client lock; a request holds it for up to the request
/// timeout. All socket I/O runs on the client's own I/O thread. `statusWatchdog` may be
/// replaced only before `Start`.
class TesselClient {
 public:
  using Subscriber = std::shared_ptr<base::Chan<model::TesselMsg>>;
  using StatusQueue = std::shared_ptr<base::Chan<ClientStatus>>;

  /// Stores the endpoint ("host:port"), creates the cache and the status queue and starts the
  /// dispatcher, which registers the first subscriber queue and starts the cache's receiving
  /// task. Nothing is connected yet.
  explicit TesselClient(std::string host, Options options = {});
  /// Stops the client and every task it started, and waits for them.
  ~TesselClient();
  TesselClient(const TesselClient&) = delete;
  TesselClient& operator=(const TesselClient&) = delete;

  /// The hub data cache, owned by the client.
  infrastructure::Infrastructure InfraClient;

  /// Where the link status is reported: offline per failed dial attempt, recovered after
  /// failed attempts, then online. Puts wait while it is full.
  StatusQueue statusWatchdog;

  /// A new queue (room for 10) that receives every message that is not a response, from the
  /// next frame on. Never removed.
  Subscriber RegisterMessageSubscriber();

  /// Connects (retrying every 2 s without end, until stopped) and starts the read loop.
  /// Fails only with `errStopped`.
  base::Error Start();

  /// Clears the running flag and closes the connection; a connect sequence in progress gives
  /// up at once, and so does a request waiting for its response (`errStopped`). The read loop
  /// ends. A later request starts the client again.
  void Stop();

  /// Sends one "get" request for `components` and waits for its response; fails with
  /// `errRequestTimeout` after the request timeout, or `errStopped` when the client is stopped
  /// meanwhile. Restarts a stopped client first.
  base::Result<model::TesselMsg> GetMessage(const std::vector<std::string>& components);
  /// The same as `GetMessage`.
  base::Result<model::TesselMsg> GetInfrastructure(const std::vector<std::string>& components);

  bool isRunning() const { return isRunning_.load(); }

 private:
  struct ReloadTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  base::Error StartLocked();
  void CancelCurrentLocked();
  base::Error Connect(const std::shared_ptr<base::Event>& cancel);
  bool PutStatus(ClientStatus status, const base::Event& cancel);
  void RunMainLoop(const std::shared_ptr<base::Event>& cancel);
  void ReadLoop(const std::shared_ptr<base::Event>& cancel);
  void Deliver(model::TesselMsg& msg, const base::Event& cancel);
  void internalDispatcher();
  void StartReload(const std::string& component);
  void Reload(const std::string& component);

  const std::string host_;
  const Options options_;

  // First, so that it outlives every connection and handler that refers to it; its thread is
  // joined in the destructor once every connection is closed.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::jthread io_thread_;

  std::mutex lock_;  // the client lock
  std::jthread reader_;
  std::mt19937 rng_;

  // Guards the connections, the cancel event of the current start and the changes of the
  // running flag, so that a connect sequence never brings a stopped client back.
  std::mutex conn_mu_;
  std::shared_ptr<WsConnection> current_;
  std::shared_ptr<WsConnection> dialing_;
  std::shared_ptr<base::Event> cancel_;
  std::atomic<bool> isRunning_{true};
  std::atomic<bool> closing_{false};

  std::mutex pending_mu_;
  std::map<std::int32_t, Subscriber> runningRequests_;

  std::mutex subscribers_mu_;
  std::vector<Subscriber> subscribers_;

  std::mutex write_mu_;  // the write lock

  base::Event dispatcher_stop_;
  std::jthread dispatcher_;
  std::mutex reloads_mu_;
  std::vector<ReloadTask> reloads_;
};

/// Builds a client for the endpoint "host:port" (the configured "TesselEndpoint").
std::unique_ptr<TesselClient> NewTesselClient(std::string host, Options options = {});

/// Adds the cached state of a "request" message's target to its `Request`, so that consumers
/// see the object as it stood before the change; other messages pass unchanged.
void addExtraInfo(model::TesselMsg& msg, const infrastructure::Infrastructure& infra);

/// Whether the dispatcher reloads the message's component: an "edit" or "add" not made by the
/// service's own timeline responder ("slate_kite"), or a "set" of the house.
bool NeedsReload(const model::Msg& msg);

}  // namespace tesselkit::tessel
