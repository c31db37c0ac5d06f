#pragma once

// The offline delay's timer: one delay at a time, on a thread of its own, expiring onto the
// engine's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/event.hpp"

namespace notification {

/// The hub's cloud connectivity as the engine sees it, and the delay an offline report waits
/// for before it is sent. At most one delay runs at a time, on a thread of its own whose sleep
/// goes through the clock seam; when it runs out, the expiry (the last cancellation check and
/// the action) is handed to `post`, which runs it on the engine's thread.
///
/// Thread-safety: every method may be called from any thread, except that `StopTimer` and
/// `StartTimer` must not be called from the delay's own action (they wait for the delay
/// thread to end). The destructor stops a running delay and waits for its thread; an expiry
/// already posted must have run or been discarded before the timer is destroyed.
class ConnTimer {
 public:
  using Post = std::function<void(std::function<void()>)>;

  /// `delay` in seconds; the hub counts as online. `clock` must outlive the timer. Empty
  /// `post`: the expiry runs on the delay thread.
  ConnTimer(std::int32_t delay, base::Clock& clock, Post post = {});
  ~ConnTimer();
  ConnTimer(const ConnTimer&) = delete;
  ConnTimer& operator=(const ConnTimer&) = delete;

  /// True while a delay is running (started, neither expired nor cancelled).
  bool Started() const;
  bool Online() const;
  void SetOnline(bool online);

  /// Cancels a running delay (its action never runs) and waits for the delay thread.
  void StopTimer();
  /// Cancels a running delay and starts a new one; `action` runs through `post` once `Delay`
  /// seconds have passed (at once for 0 or less) unless the delay is cancelled first, also
  /// while the expiry waits to run.
  void StartTimer(std::function<void()> action);

  /// Seconds a "hub_offline" waits before it is reported.
  const std::int32_t Delay;

 private:
  void run(std::shared_ptr<base::Event> cancel, std::function<void()> action);
  // Cancels the running delay, if any, and hands out the delay thread for joining outside
  // `lock_`: the delay takes `lock_` when it expires.
  std::thread cancelLocked();

  base::Clock& clock_;
  const Post post_;
  mutable std::shared_mutex lock_;  // guards the fields below
  bool isStarted_ = false;
  std::shared_ptr<base::Event> cancel_;  // raised to cancel the running delay
  bool online_ = true;
  std::thread task_;  // the latest delay thread; joined when replaced, stopped or destroyed
};

}  // namespace notification
