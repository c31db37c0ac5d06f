#include "base/clock.hpp"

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
    timer_.async_wait([task = std::move(task)](const boost::system::error_code& ec) {
      if (!ec) task();
    });
  }
  void Cancel() override { timer_.cancel(); }

 private:
  // Its destruction cancels the wait as well.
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
