// The replay's time: it jumps from message to message and fires the timers in between at
// their own times.

#include "replay/replay_clock.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace replay {
namespace {

using namespace std::chrono_literals;

TEST(ReplayClockTest, TimersFireInTimeOrderAtTheirOwnTimeAndCancelledOnesNever) {
  boost::asio::io_context loop;
  ReplayClock clock(Time(100s));
  std::vector<std::string> ran;
  std::vector<std::unique_ptr<base::LoopTimer>> kept;
  auto late = clock.After(loop, 30s, [&] {
    ran.push_back("late@" + std::to_string(clock.WallNow().time_since_epoch() / 1s));
  });
  auto early = clock.After(loop, 10s, [&] {
    ran.push_back("early@" + std::to_string(clock.WallNow().time_since_epoch() / 1s));
    // A timer armed by a timer that falls in the same advance runs in it.
    kept.push_back(clock.After(loop, 5s, [&] { ran.push_back("chained"); }));
  });
  auto cancelled = clock.After(loop, 20s, [&] { ran.push_back("cancelled"); });
  auto tie = clock.After(loop, 10s, [&] { ran.push_back("tie"); });
  cancelled->Cancel();

  std::vector<Time> fired;
  clock.AdvanceTo(Time(125s), [&](Time at) { fired.push_back(at); });
  EXPECT_EQ(ran, (std::vector<std::string>{"early@110", "tie", "chained"}));
  EXPECT_EQ(fired, (std::vector<Time>{Time(110s), Time(110s), Time(115s)}));
  EXPECT_EQ(clock.At(), Time(125s));

  // Time never goes back: an earlier message leaves it where it is.
  clock.AdvanceTo(Time(120s));
  EXPECT_EQ(clock.At(), Time(125s));
  clock.AdvanceTo(Time(130s));
  EXPECT_EQ(ran.back(), "late@130");
  EXPECT_EQ(clock.Now() - std::chrono::steady_clock::time_point{}, 130s);
}

TEST(ReplayClockTest, DroppingTheHandleCancels) {
  boost::asio::io_context loop;
  ReplayClock clock;
  bool ran = false;
  {
    auto timer = clock.After(loop, 1s, [&] { ran = true; });
  }
  clock.AdvanceTo(Time(10s));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace replay
