#pragma once

// Helpers for the hub core client and hub link tests: waits on state and on queues. The log
// capture and the clocks they use are the shared ones.

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "base/chan.hpp"
#include "support/clocks.hpp"
#include "support/log_capture.hpp"

namespace ws_test {

using namespace std::chrono_literals;

/// Waits up to `timeout` until `done` holds, looking every few milliseconds; for state that
/// changes right after the event a test waited for.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

/// Waits up to `timeout` for the next item.
template <typename T>
std::optional<T> Next(base::Chan<T>& chan, std::chrono::milliseconds timeout = 10s) {
  return chan.recv_for(timeout);
}

}  // namespace ws_test
