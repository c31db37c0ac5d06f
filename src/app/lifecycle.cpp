#include "app/lifecycle.hpp"

#include <malloc.h>

#include <thread>

#include "app/hub_link.hpp"
#include "app/router.hpp"
#include "app/service_manager.hpp"
#include "app/shutdown.hpp"
#include "config/config.hpp"
#include "config/configuration.hpp"
#include "logging/logger.hpp"

namespace app {
namespace {

int StopBanner() {
  logging::Infof("\t+++ Stop Amber-Kite v%s +++", kVersion);
  service_manager::NotifyStopping();
  std::this_thread::sleep_for(kStopPause);
  return 0;
}

// What the start steps build. Never destroyed: the router's loops may still run while the
// process ends.
struct Parts {
  HubLink hubLink;
  Dispatcher dispatcher;
};

Parts& NewParts(base::Clock& clock) {
  HubLinkOptions link;
  link.clock = &clock;
  Dispatcher::Options router;
  router.bus.transport.clock = &clock;
  // Every bus message and report passes the routing loop, so its pings tell the watchdog
  // that the message path moves; a consumer that hangs stops them once its queue is full.
  if (auto interval = service_manager::WatchdogPingInterval()) {
    router.heartbeat = {*interval, service_manager::NotifyWatchdog};
  }
  return *new Parts{HubLink(std::move(link)), Dispatcher(std::move(router))};
}

}  // namespace

int Run(base::Clock& clock) {
  config::AppConfig cfg;
  auto shutdown = initShutdown();

  if (base::Error err = config::configuration(cfg)) {
    logging::Errorf("Failed to configure: %s", err.text());
    return StopBanner();
  }
  logging::Infof("\t--- Start Amber-Kite v%s --", kVersion);

  Parts& parts = NewParts(clock);
  HubLink& link = parts.hubLink;
  if (base::Error err = link.webSockets(cfg, shutdown->signal)) {
    link.stopHubClient();
    logging::Errorf("Failed to start Tessel client: %s", err.text());
    return StopBanner();
  }

  link.internalDb(shutdown->signal, shutdown->errors);

  if (base::Error err = parts.dispatcher.messageDispatcher(cfg, *link.client(), *link.hubView(),
                                                           shutdown->signal)) {
    logging::Errorf("Failed to start message dispatcher: %s", err.text());
    link.stopHubClient();
    return StopBanner();
  }

  logging::Infof("Amber-Kite started!");
  service_manager::NotifyReady();
  // Loading the hub's data leaves freed blocks all over the heap; the service runs for years
  // beside the hub core and the adapters, so the pages go back to the system now.
  malloc_trim(0);
  shutdown->signal.Wait();
  link.stopHubClient();
  return StopBanner();
}

}  // namespace app
