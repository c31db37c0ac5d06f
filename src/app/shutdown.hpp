#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/loop_input.hpp"
#include "base/chan.hpp"
#include "base/error.hpp"
#include "base/event.hpp"

namespace app {

/// The two process-wide stop mechanisms: the shutdown signal every loop watches, and the error
/// queue through which background tasks ask for a stop.
struct Shutdown {
  base::Event signal;
  /// Two places: the site relay and the site watcher report at most one error each.
  base::Chan<base::Error> errors{2};
};

/// Watches SIGINT, SIGTERM and the error queue on the service's event loop and raises the
/// shutdown signal once, on the first signal or error ("Received signal …", "App err: …");
/// later signals are absorbed and later errors are not read. Signals are taken from the moment
/// it is built; the loop must run for them to be handled.
///
/// Thread-safety: built and destroyed on one thread while the loop does not run; its handlers
/// run on the loop. `shutdown` must outlive it.
class ShutdownWatcher {
 public:
  ShutdownWatcher(boost::asio::io_context& io, Shutdown& shutdown);
  ShutdownWatcher(const ShutdownWatcher&) = delete;
  ShutdownWatcher& operator=(const ShutdownWatcher&) = delete;

 private:
  void awaitSignal();
  void takeError();

  Shutdown& shutdown_;
  boost::asio::signal_set signals_;
  LoopInput errors_;
};

}  // namespace app
