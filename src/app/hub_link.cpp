#include "app/start_steps.hpp"

namespace app {

// The hub core link is not wired in yet: these steps succeed without creating anything, so the
// start sequence around them already runs in its final order.
base::Error webSockets(model::AppConfig&, const base::Event&) { return {}; }

void internalDb(model::AppConfig&, const base::Event&, base::Chan<base::Error>&) {}

void stopHubClient(model::AppConfig&) {}

}  // namespace app
