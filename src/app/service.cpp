#include "app/service.hpp"

#include <malloc.h>

#include <cstdlib>
#include <utility>

#include <boost/asio/post.hpp>

#include "app/service_manager.hpp"
#include "config/configuration.hpp"
#include "logging/fault.hpp"
#include "logging/logger.hpp"

namespace app {
namespace {

HubLinkOptions LinkOptions(base::Clock& clock) {
  HubLinkOptions link;
  link.clock = &clock;
  return link;
}

Dispatcher::Options RouterOptions(base::Clock& clock) {
  Dispatcher::Options router;
  router.bus.transport.clock = &clock;
  router.clock = &clock;
  // Every bus message and report passes the routing loop, so its pings tell the watchdog
  // that the message path moves; a timeline that hangs stops them once its queue is full.
  if (auto interval = service_manager::WatchdogPingInterval()) {
    router.heartbeat = {*interval, service_manager::NotifyWatchdog};
  }
  return router;
}

}  // namespace

Service::Service(base::Clock& clock)
    : hubLink_(io_, LinkOptions(clock)), dispatcher_(io_, RouterOptions(clock)) {
  awaitDump();
  // A fault in a handler is logged and raised again, which ends the process.
  loop_ = std::thread([this] { logging::RunLoop("messageDispatcher", [this] { io_.run(); }); });
}

Service::~Service() {
  // The parts are destroyed once nothing runs them any more, the loop's own last.
  io_.stop();
  if (loop_.joinable()) loop_.join();
}

void Service::awaitDump() {
  dumpSignal_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (routing_) dispatcher_.DumpCounters();
    awaitDump();
  });
}

int Service::Run() {
  if (base::Error err = config::configuration(cfg_)) {
    logging::Errorf("Failed to configure: %s", err.text());
    return stopBanner();
  }
  logging::Infof("\t--- Start Amber-Kite v%s --", kVersion);

  if (base::Error err = hubLink_.webSockets(cfg_, shutdown_.signal)) {
    hubLink_.stopHubClient();
    logging::Errorf("Failed to start Tessel client: %s", err.text());
    return stopBanner();
  }

  hubLink_.internalDb([this](base::Error err) { watcher_.Fail(err); });

  if (base::Error err =
          dispatcher_.messageDispatcher(cfg_, *hubLink_.client(), *hubLink_.hubView())) {
    logging::Errorf("Failed to start message dispatcher: %s", err.text());
    hubLink_.stopHubClient();
    return stopBanner();
  }

  boost::asio::post(io_, [this] { routing_ = true; });
  logging::Infof("Amber-Kite started!");
  service_manager::NotifyReady();
  // Loading the hub's data leaves freed blocks all over the heap; the service runs for years
  // beside the hub core and the adapters, so the pages go back to the system now.
  malloc_trim(0);
  shutdown_.signal.Wait();
  hubLink_.stopHubClient();
  return stopBanner();
}

int Service::stopBanner() {
  logging::Infof("\t+++ Stop Amber-Kite v%s +++", kVersion);
  service_manager::NotifyStopping();
  std::this_thread::sleep_for(kStopPause);
  return 0;
}

bool Service::Stopped() const { return dispatcher_.Stopped(); }

int Run(base::Clock& clock) {
  Service service(clock);
  const int status = service.Run();
  // A database write held by a hung server would keep the destruction waiting for its
  // time-out, long past the stop pause; the process ends around it, as the pause promises.
  if (!service.Stopped()) std::_Exit(status);
  return status;
}

}  // namespace app
