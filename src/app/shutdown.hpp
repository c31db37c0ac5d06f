#pragma once

#include <memory>

#include "base/chan.hpp"
#include "base/error.hpp"
#include "base/event.hpp"

namespace app {

/// The two process-wide stop mechanisms: the shutdown signal every loop watches, and the error
/// queue through which background tasks ask for a stop. Lives until the process ends.
struct Shutdown {
  base::Event signal;
  /// Two places: the site relay and the site watcher report at most one error each.
  base::Chan<base::Error> errors{2};
};

/// Subscribes SIGINT and SIGTERM, starts the shutdown watcher and returns once it runs. The
/// watcher raises the signal once, on the first signal or error, and then ends; later signals
/// are absorbed and later errors are not read. Call before any other thread starts, so that
/// every thread inherits the blocked signals.
std::shared_ptr<Shutdown> initShutdown();

}  // namespace app
