#pragma once

// The hub data straight from the hub core, for a replay on the hub itself.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace replay {

/// How long `AskHubCore` waits for the answer, the connection included.
inline constexpr std::chrono::milliseconds kHubCoreWait{5000};

/// Connects to the hub core at `endpoint` ("host:port", as "TesselEndpoint"), sends the full
/// "get" that the service sends at start, and returns the answer's "param": the hub data keyed
/// by component, as `Replayer::New` takes it. Nothing is written anywhere. Fails when the hub
/// core has not answered within `wait` (unreachable, or silent), or when its answer holds no
/// hub data. Runs an event loop of its own on the calling thread until then.
base::Result<nlohmann::json> AskHubCore(const std::string& endpoint,
                                        std::chrono::milliseconds wait = kHubCoreWait);

}  // namespace replay
