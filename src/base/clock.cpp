/*
 * Implements the clock interface on the standard steady and system clocks, with loop timers built
 * on Asio's steady_timer. A timer starts waiting in its constructor and runs its task at most
 * once. The caller must keep the handle that After returns, because destroying it cancels the
 * task.
 */
#include "base/clock.hpp"

#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace base {
namespace {

class SteadyLoopTimer final : public LoopTimer {
 public:
  SteadyLoopTimer(boost::asio::io_context& loop, Clock::Duration d, std::function<void()> task)
      : timer_(loop, d) {
    timer_.async_wait([task = std::move(task),
                       armed = std::weak_ptr(armed_)](const boost::system::error_code& ec) {
      // The handler holds a weak_ptr instead of the timer itself, so it can run after the timer is
      // destroyed; lock() then fails and the task is skipped.
      if (!ec && armed.lock()) task();
    });
  }
  ~SteadyLoopTimer() override { Cancel(); }
  // A wait that has expired is already queued to run with success; only the flag stops it.
  void Cancel() override {
    armed_.reset();
    timer_.cancel();
  }

 private:
  std::shared_ptr<int> armed_ = std::make_shared<int>(0);
  boost::asio::steady_timer timer_;
};

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
  bool SleepFor(Duration d, const Event* stop) override {
    // True means that the event was raised; the plain sleep below cannot be interrupted, so it
    // returns false.
    if (stop) return stop->WaitFor(d);
    std::this_thread::sleep_for(d);
    return false;
  }
};

}  // namespace

std::unique_ptr<LoopTimer> Clock::After(boost::asio::io_context& loop, Duration d,
                                        std::function<void()> task) {
  return std::make_unique<SteadyLoopTimer>(loop, d, std::move(task));
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace base
