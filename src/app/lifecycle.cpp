#include "app/lifecycle.hpp"

#include <malloc.h>

#include <thread>

#include "app/service_manager.hpp"
#include "app/shutdown.hpp"
#include "app/start_steps.hpp"
#include "logging/logger.hpp"
#include "model/config.hpp"
#include "startup/configuration.hpp"

namespace app {
namespace {

base::Clock* start_clock = &base::SystemClock();

int StopBanner() {
  logging::Infof("\t+++ Stop Amber-Kite v%s +++", kVersion);
  service_manager::NotifyStopping();
  std::this_thread::sleep_for(kStopPause);
  return 0;
}

}  // namespace

base::Clock& StartClock() { return *start_clock; }

int Run(base::Clock& clock) {
  start_clock = &clock;
  model::AppConfig cfg;
  auto shutdown = initShutdown();

  if (base::Error err = startup::configuration(cfg)) {
    logging::Errorf("Failed to configure: %s", err.text());
    return StopBanner();
  }
  logging::Infof("\t--- Start Amber-Kite v%s --", kVersion);

  if (base::Error err = webSockets(cfg, shutdown->signal)) {
    stopHubClient(cfg);
    logging::Errorf("Failed to start Tessel client: %s", err.text());
    return StopBanner();
  }

  internalDb(cfg, shutdown->signal, shutdown->errors);

  if (base::Error err = messageDispatcher(cfg, shutdown->signal)) {
    logging::Errorf("Failed to start message dispatcher: %s", err.text());
    stopHubClient(cfg);
    return StopBanner();
  }

  logging::Infof("Amber-Kite started!");
  service_manager::NotifyReady();
  // Loading the hub's data leaves freed blocks all over the heap; the service runs for years
  // beside the hub core and the adapters, so the pages go back to the system now.
  malloc_trim(0);
  shutdown->signal.Wait();
  stopHubClient(cfg);
  return StopBanner();
}

}  // namespace app
