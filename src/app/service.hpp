#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/hub_link.hpp"
#include "app/router.hpp"
#include "app/shutdown.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "config/config.hpp"

namespace app {

/// The release, set in the top-level CMakeLists.txt (the packages carry the same number).
inline constexpr const char* kVersion = AK_VERSION_TEXT;

/// How long the stop banner waits before the process ends: the only grace period the router
/// and the bus transport get to stop their parts.
inline constexpr std::chrono::seconds kStopPause{2};

/// The service: owns the event loop and every part on it, by value and in the order they
/// start — the shutdown watcher, the hub core link with the site watcher (`HubLink`), then the
/// bus client, the engine, the timeline and the tally (`Dispatcher`) — and destroys them in
/// reverse once the loop has stopped.
///
/// The start steps keep the names the log and the faults give them:
/// - `webSockets` connects the hub core link and waits for the first full load of hub data;
/// - `internalDb` starts the site watcher;
/// - `messageDispatcher` connects the bus and starts routing.
/// On the shutdown signal the watcher stops the parts on the loop, in reverse; the main thread
/// then stops the hub core client and writes the stop banner.
///
/// One per process, built, run and destroyed on the main thread.
class Service {
 public:
  /// `clock` is read for the start steps' waits (the broker's start attempts and the hub
  /// core's readiness wait); the service binary keeps the system clock.
  explicit Service(base::Clock& clock = base::SystemClock());
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// The whole life: configuration, the start steps in order, the wait for the shutdown
  /// signal, the stop. Returns the exit status. Once only.
  int Run();

  /// Whether every part has stopped, so that the service may be destroyed without waiting:
  /// false while the database thread is still held by a write to a hung server after the stop
  /// pause, when the process must end around it.
  bool Stopped() const;

 private:
  void awaitDump();
  int stopBanner();

  config::AppConfig cfg_;
  boost::asio::io_context io_;
  Shutdown shutdown_;
  // On the shutdown signal it stops the parts on the loop, in reverse of their start.
  ShutdownWatcher watcher_{io_, shutdown_, [this] {
                             dispatcher_.Stop();
                             hubLink_.Stop();
                           }};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> idle_ =
      boost::asio::make_work_guard(io_);
  // SIGUSR1 asks for the counters; taken from the start, so that it never ends the service.
  boost::asio::signal_set dumpSignal_{io_, SIGUSR1};
  bool routing_ = false;  // on the loop: the router is under way and can dump its counters
  HubLink hubLink_;
  Dispatcher dispatcher_;
  std::thread loop_;  // runs `io_` from construction to destruction
};

/// The process's life on a `Service`: runs it and returns the exit status. A service that could
/// not stop every part (see `Service::Stopped`) ends the process with that status at once,
/// without waiting for them.
int Run(base::Clock& clock = base::SystemClock());

}  // namespace app
