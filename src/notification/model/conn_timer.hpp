#pragma once

#include <cstdint>

namespace notification {

/// The hub's cloud connectivity as the engine sees it, and the delay an offline report waits
/// for before it is sent. For now it only carries its settings: there is no delay timer yet, so
/// stopping one does nothing. Written only before the receive loop starts.
struct ConnTimer {
  /// Cancels a running offline delay; a no-op while no delay can run.
  void StopTimer();

  std::int32_t Delay = 0;  // seconds a "hub_offline" waits before it is reported
  bool online = true;      // the hub counts as online until an offline report went out
};

}  // namespace notification
