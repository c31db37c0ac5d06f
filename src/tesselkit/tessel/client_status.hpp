#pragma once

#include <string>

namespace tesselkit::tessel {

/// The hub core link status.
enum class ClientStatus : int { kOnline = 0, kOffline = 1, kBroken = 2, kRecovered = 3 };

/// "online", "offline", "broken", "recovered", or "unknown=<n>" for any other value.
std::string Str(ClientStatus status);

}  // namespace tesselkit::tessel
