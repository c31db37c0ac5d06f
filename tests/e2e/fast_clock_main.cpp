// The service binary with every start-step wait run 60 times faster (the hub core's 60 s
// readiness wait takes 1 s, the broker's ten start attempts about 5 s), so that end-to-end
// tests can watch those waits run out. Built for the tests only; the shipped binary keeps the
// system clock.

#include <cstdlib>

#include "app/lifecycle.hpp"
#include "base/clock.hpp"

namespace {

class FastClock final : public base::Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return base::SystemClock().Now(); }
  std::chrono::system_clock::time_point WallNow() const override {
    return base::SystemClock().WallNow();
  }
  bool SleepFor(Duration d, const base::Event* stop) override {
    return base::SystemClock().SleepFor(d / 60, stop);
  }
};

}  // namespace

int main() {
  static FastClock clock;
  int status = app::Run(clock);
  std::_Exit(status);
}
