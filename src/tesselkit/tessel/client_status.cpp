/*
 * Gives each link status its lower-case word; a value outside the four, such as 7 cast to the
 * type, comes out as "unknown=7".
 */
#include "tesselkit/tessel/client_status.hpp"

#include "base/gofmt.hpp"

namespace tesselkit::tessel {

std::string Str(ClientStatus status) {
  switch (status) {
    case ClientStatus::kOnline:
      return "online";
    case ClientStatus::kOffline:
      return "offline";
    case ClientStatus::kBroken:
      return "broken";
    case ClientStatus::kRecovered:
      return "recovered";
  }
  return gofmt::Sprintf("unknown=%d", static_cast<int>(status));
}

}  // namespace tesselkit::tessel
