#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/error.hpp"
#include "base/event.hpp"

namespace korakit {

/// Returned by `WaitConnected` when the transport was stopped while waiting.
extern const base::Error errConnectionLost;
/// Returned when a bounded wait on the broker ran out.
extern const base::Error errTokenTimeout;

/// The connection state of a transport: whether the broker has accepted the connection
/// (lowered again on every loss) and whether the transport was stopped (raised once, never
/// lowered). Thread-safe; the MQTT client's threads, the transport's threads and `Stop`
/// share one instance.
class ConnStateT {
 public:
  ConnStateT();

  /// A fresh state: not connected, not done.
  void Init();
  /// Counts connection losses; read it when a connection is made and hand it to `OnConnect`.
  std::uint64_t Epoch() const;
  /// The broker accepted the connection made at `epoch`. Ignored when the connection was lost
  /// again since, so a late report of an old connection cannot mark a dead one as usable.
  void OnConnect(std::uint64_t epoch);
  /// The connection is gone; a later `OnConnect` raises it again.
  void OnConnectionLost();
  /// Stopped: raises `done` once and lowers `connected`.
  void OnDone();

  bool IsConnected() const;
  /// The stop signal; the same object until the next `Init`.
  std::shared_ptr<const base::Event> DoneC() const;

  /// Waits until connected (no error), stopped (`errConnectionLost`) or the timeout ran out
  /// (`errTokenTimeout`).
  base::Error WaitConnected(std::chrono::steady_clock::duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool connected_ = false;
  std::uint64_t epoch_ = 0;
  std::shared_ptr<base::Event> done_;
};

}  // namespace korakit
