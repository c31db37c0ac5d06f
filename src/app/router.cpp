#include "app/start_steps.hpp"

namespace app {

// The event router is not wired in yet; the step succeeds so the service starts and stops.
base::Error messageDispatcher(model::AppConfig&, const base::Event&) { return {}; }

}  // namespace app
