/*
 * Runs one cancellable delay on the event loop: each start or stop changes the run number, and an
 * expiry acts only if the number it captured is still current.
 */
#include "notification/conn_timer.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>

#include "logging/fault.hpp"
#include "logging/logger.hpp"

namespace notification {

ConnTimer::ConnTimer(std::int32_t delay, base::Clock& clock, boost::asio::io_context& loop)
    : Delay(delay), clock_(clock), loop_(loop) {}

ConnTimer::~ConnTimer() { StopTimer(); }

void ConnTimer::StopTimer() {
  timer_.reset();
  // Changes even when no delay is running, so an expiry already queued on the loop no longer
  // matches.
  ++run_;
  if (!isStarted_) return;
  isStarted_ = false;
  logging::Infof("<HubOfflineTimer> Offline timer stopped");
}

void ConnTimer::StartTimer(std::function<void()> action) {
  StopTimer();
  isStarted_ = true;
  const std::uint64_t run = run_;
  if (Delay > 0) {
    timer_ = clock_.After(loop_, std::chrono::seconds(Delay),
                          [this, run, action = std::move(action)] { expire(run, action); });
    return;
  }
  // No timer object owns this posted task, so it checks the weak pointer before touching the
  // members.
  boost::asio::post(loop_, [this, alive = std::weak_ptr(alive_), run, action = std::move(action)] {
    if (alive.lock()) expire(run, action);
  });
}

void ConnTimer::expire(std::uint64_t run, const std::function<void()>& action) {
  if (run != run_) return;
  logging::RunLoop("StartTimer", [&] {
    // Cleared before the action, which therefore sees Started() as false.
    isStarted_ = false;
    if (action) action();
  });
}

}  // namespace notification
