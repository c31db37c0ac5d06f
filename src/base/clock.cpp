#include "base/clock.hpp"

#include <thread>

namespace base {
namespace {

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

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace base
