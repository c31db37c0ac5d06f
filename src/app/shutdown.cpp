#include "app/shutdown.hpp"

#include <csignal>
#include <latch>
#include <string>
#include <thread>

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

std::shared_ptr<Shutdown> initShutdown() {
  auto shutdown = std::make_shared<Shutdown>();
  // The signal queue holds one signal; the forwarder drops what does not fit, so a second
  // signal neither blocks nor changes the stop sequence.
  auto signals = std::make_shared<base::Chan<int>>(1);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::thread([set, signals] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) signals->try_send(sig);
    }
  }).detach();

  std::latch running(1);
  std::thread([shutdown, signals, &running] {
    running.count_down();
    base::Select sel;
    sel.On(shutdown->errors,
           [](std::optional<base::Error> err) {
             logging::Errorf("App err: %v", err.value_or(base::Error{}));
           })
        .On(*signals, [](std::optional<int> sig) {
          logging::Infof("Received signal %s", SignalName(sig.value_or(0)));
        });
    sel.Wait(shutdown->signal);
    shutdown->signal.Set();
  }).detach();
  running.wait();
  return shutdown;
}

}  // namespace app
