#pragma once

// The offline delay's timer: one delay at a time, a timer on the engine's event loop.

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "base/clock.hpp"

namespace notification {

/// The hub's cloud connectivity as the engine sees it, and the delay an offline report waits
/// for before it is sent. At most one delay runs at a time, as a timer armed through the clock
/// seam on the engine's loop; its action runs there. A delay cancelled on the loop never runs
/// its action, also when it has already run out and waits to be run: cancelling and expiring
/// happen on one thread.
///
/// Thread-safety: none; everything, the destructor included, belongs to the loop's thread (or
/// to a test that runs the loop itself).
class ConnTimer {
 public:
  /// `delay` in seconds; the hub counts as online. `clock` and `loop` must outlive the timer.
  ConnTimer(std::int32_t delay, base::Clock& clock, boost::asio::io_context& loop);
  /// Cancels a running delay.
  ~ConnTimer();
  ConnTimer(const ConnTimer&) = delete;
  ConnTimer& operator=(const ConnTimer&) = delete;

  /// True while a delay is running (started, neither expired nor cancelled).
  bool Started() const { return isStarted_; }
  bool Online() const { return online_; }
  void SetOnline(bool online) { online_ = online; }

  /// Cancels a running delay: its action never runs.
  void StopTimer();
  /// Cancels a running delay and starts a new one; `action` runs on the loop once `Delay`
  /// seconds have passed (on the loop's next round for 0 or less) unless the delay is cancelled
  /// first.
  void StartTimer(std::function<void()> action);

  /// Seconds a "hub_offline" waits before it is reported.
  const std::int32_t Delay;

 private:
  void expire(std::uint64_t run, const std::function<void()>& action);

  base::Clock& clock_;
  boost::asio::io_context& loop_;
  bool isStarted_ = false;
  bool online_ = true;
  std::uint64_t run_ = 0;  // each delay's number; a cancelled one's expiry finds it changed
  std::unique_ptr<base::LoopTimer> timer_;
  // A delay of 0 runs from a posted task, which may outlive the timer.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace notification
