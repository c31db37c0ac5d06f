// The service binary with every start-step wait run 60 times faster (the hub core's 60 s
// readiness wait takes 1 s, the broker's ten start attempts about 5 s), so that end-to-end
// tests can watch those waits run out. Built for the tests only; the shipped binary keeps the
// system clock.

#include "app/service.hpp"
#include "support/clocks.hpp"

int main() {
  static testsupport::FastClock clock(60);
  return app::Run(clock);
}
