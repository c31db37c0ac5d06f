// The production loop timers.

#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace {

// Two timers that are due in the same round of the loop, each cancelling the other when it
// runs: an expired wait is already queued to run, and cancelling must still stop it. Exactly
// one of them runs.
TEST(LoopTimerTest, CancellingATimerThatIsDueStopsIt) {
  boost::asio::io_context loop;
  int ran = 0;
  std::unique_ptr<base::LoopTimer> a;
  std::unique_ptr<base::LoopTimer> b;
  a = base::SystemClock().After(loop, std::chrono::seconds(0), [&] {
    ++ran;
    b->Cancel();
  });
  b = base::SystemClock().After(loop, std::chrono::seconds(0), [&] {
    ++ran;
    a.reset();  // dropping cancels as well
  });
  loop.run();
  EXPECT_EQ(ran, 1);
}

}  // namespace
