#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/error.hpp"
#include "base/event.hpp"

namespace app {

/// The process-wide stop mechanism: the shutdown signal that the main thread and every loop
/// watch.
struct Shutdown {
  base::Event signal;
};

/// Watches SIGINT and SIGTERM on the service's event loop and takes the errors of the parts
/// that cannot go on (`Fail`: the site watcher's start), and raises the shutdown signal once,
/// on the first signal or error ("Received signal …", "App err: …"), then calls `stop`, which
/// stops the parts on the loop; later signals are absorbed and later errors are not read.
/// Signals are taken from the moment it is built; the loop must run for them to be handled.
///
/// Thread-safety: built and destroyed on one thread while the loop does not run; its handlers
/// and `Fail` run on the loop. `shutdown` must outlive it.
class ShutdownWatcher {
 public:
  ShutdownWatcher(boost::asio::io_context& io, Shutdown& shutdown, std::function<void()> stop);
  ShutdownWatcher(const ShutdownWatcher&) = delete;
  ShutdownWatcher& operator=(const ShutdownWatcher&) = delete;

  /// A part that cannot go on asks for the stop; on the loop.
  void Fail(const base::Error& err);

 private:
  void awaitSignal();
  void raise();

  Shutdown& shutdown_;
  const std::function<void()> stop_;
  boost::asio::signal_set signals_;
};

}  // namespace app
