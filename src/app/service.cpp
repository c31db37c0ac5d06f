#include "app/lifecycle.hpp"

#include <malloc.h>
#include <signal.h>

#include <functional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/hub_link.hpp"
#include "app/router.hpp"
#include "app/service_manager.hpp"
#include "app/shutdown.hpp"
#include "config/config.hpp"
#include "config/configuration.hpp"
#include "logging/fault.hpp"
#include "logging/logger.hpp"

namespace app {
namespace {

int StopBanner() {
  logging::Infof("\t+++ Stop Amber-Kite v%s +++", kVersion);
  service_manager::NotifyStopping();
  std::this_thread::sleep_for(kStopPause);
  return 0;
}

// The service's event loop: one io_context on one thread, running from the first step to the
// end of the process, with the shutdown watcher on it from the start.
struct Loop {
  boost::asio::io_context io;
  Shutdown shutdown;
  ShutdownWatcher watcher{io, shutdown};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> idle =
      boost::asio::make_work_guard(io);
  // SIGUSR1 asks for the counters; taken from the start, so that it never ends the service.
  boost::asio::signal_set dumpSignal{io, SIGUSR1};
  std::function<void()> dump;  // on the loop, once the router is under way
  std::thread thread;

  Loop() {
    awaitDump();
    // A fault in a handler is logged and raised again, which ends the process.
    thread = std::thread([this] { logging::RunLoop("messageDispatcher", [this] { io.run(); }); });
  }
  void awaitDump() {
    dumpSignal.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (dump) dump();
      awaitDump();
    });
  }
};

// What the start steps build. Never destroyed: the process ends without unwinding (main), and
// the loop's thread runs until then.
struct Parts {
  HubLink hubLink;
  Dispatcher dispatcher;
};

Parts& NewParts(base::Clock& clock, boost::asio::io_context& loop) {
  HubLinkOptions link;
  link.clock = &clock;
  Dispatcher::Options router;
  router.bus.transport.clock = &clock;
  router.clock = &clock;
  // Every bus message and report passes the routing loop, so its pings tell the watchdog
  // that the message path moves; a timeline that hangs stops them once its queue is full.
  if (auto interval = service_manager::WatchdogPingInterval()) {
    router.heartbeat = {*interval, service_manager::NotifyWatchdog};
  }
  return *new Parts{HubLink(loop, std::move(link)), Dispatcher(loop, std::move(router))};
}

}  // namespace

int Run(base::Clock& clock) {
  config::AppConfig cfg;
  Loop& loop = *new Loop;
  Shutdown* shutdown = &loop.shutdown;

  if (base::Error err = config::configuration(cfg)) {
    logging::Errorf("Failed to configure: %s", err.text());
    return StopBanner();
  }
  logging::Infof("\t--- Start Amber-Kite v%s --", kVersion);

  Parts& parts = NewParts(clock, loop.io);
  HubLink& link = parts.hubLink;
  if (base::Error err = link.webSockets(cfg, shutdown->signal)) {
    link.stopHubClient();
    logging::Errorf("Failed to start Tessel client: %s", err.text());
    return StopBanner();
  }

  link.internalDb(shutdown->signal, [&loop](base::Error err) { loop.watcher.Fail(err); });

  if (base::Error err = parts.dispatcher.messageDispatcher(cfg, *link.client(), *link.hubView(),
                                                           shutdown->signal)) {
    logging::Errorf("Failed to start message dispatcher: %s", err.text());
    link.stopHubClient();
    return StopBanner();
  }

  boost::asio::post(loop.io,
                    [&loop, &parts] { loop.dump = [&parts] { parts.dispatcher.DumpCounters(); }; });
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
