#pragma once

#include "app/shutdown.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "model/config.hpp"

namespace app {

/// Creates the hub core client and the hub data facade (stored in `cfg`), connects and waits
/// for the first full load of the hub data.
base::Error webSockets(model::AppConfig& cfg, const base::Event& shutdown);

/// Starts the site watcher and the site relay; they report failures on the error queue.
void internalDb(model::AppConfig& cfg, const base::Event& shutdown,
                base::Chan<base::Error>& errors);

/// Builds the event router with the notification engine, the bus client and the timeline, and
/// starts their receive loops.
base::Error messageDispatcher(model::AppConfig& cfg, const base::Event& shutdown);

/// The clock the start steps read for their waits; set by `Run` before the first step.
base::Clock& StartClock();

/// Stops the hub core client held in `cfg.WsClient`, if one was created.
void stopHubClient(model::AppConfig& cfg);

}  // namespace app
