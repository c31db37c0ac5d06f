/*
 * Turns the first SIGINT, SIGTERM or reported error into a single stop of the service. The signal
 * handler and Fail both test the shared shutdown signal before they call raise(), so a later
 * trigger ends there.
 */
#include "app/shutdown.hpp"

#include <csignal>
#include <string>
#include <utility>

#include "logging/logger.hpp"

namespace app {
namespace {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace

ShutdownWatcher::ShutdownWatcher(boost::asio::io_context& io, Shutdown& shutdown,
                                 std::function<void()> stop)
    : shutdown_(shutdown), stop_(std::move(stop)), signals_(io, SIGINT, SIGTERM) {
  awaitSignal();
}

void ShutdownWatcher::awaitSignal() {
  signals_.async_wait([this](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    // Only the first one counts; the others are taken so that they cannot end the process.
    if (!shutdown_.signal.IsSet()) {
      logging::Infof("Received signal %s", SignalName(sig));
      raise();
    }
    // One async_wait delivers one signal, so the wait is armed again each time; a cancelled wait
    // comes back with an error and ends the chain.
    awaitSignal();
  });
}

void ShutdownWatcher::Fail(const base::Error& err) {
  if (shutdown_.signal.IsSet()) return;
  logging::Errorf("App err: %v", err);
  raise();
}

void ShutdownWatcher::raise() {
  // Set before stop_ runs, so that an error reported from inside stop_ finds the signal raised and
  // returns.
  shutdown_.signal.Set();
  if (stop_) stop_();
}

}  // namespace app
