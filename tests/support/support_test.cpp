// The shared test pieces every suite leans on: a fault here would make other tests hang or pass
// for the wrong reason, so their waits and ends are checked on their own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/event.hpp"
#include "logging/logger.hpp"
#include "support/child_process.hpp"
#include "support/clocks.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using logging::Level;
using testsupport::ChildProcess;
using testsupport::LogCapture;
using testsupport::LogLine;
using testsupport::ManualClock;

// The sleep runs on a second thread because SleepFor blocks its caller until this thread moves the
// clock.
TEST(ManualClockTest, SleepEndsWhenTimeReachesItNotBefore) {
  ManualClock clock;
  const auto start = clock.Now();
  auto sleeper = std::async(std::launch::async, [&] { return clock.SleepFor(10s, nullptr); });
  // Without this wait the clock could move before the sleep has begun, and the 10 s would then
  // count from a later start.
  ASSERT_TRUE(clock.WaitForSleeps(1));
  clock.Advance(9s);
  // With 9 of the 10 s gone the sleeper must still be blocked; the 50 ms is real time, spent only
  // to catch a sleep that ends early.
  EXPECT_EQ(sleeper.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  // False means the sleep ran its full length; a stop gives true, as the next test shows.
  EXPECT_FALSE(sleeper.get());
  EXPECT_EQ(clock.Now() - start, 10s);
  EXPECT_EQ(clock.Pauses(), (std::vector<ManualClock::Duration>{10s}));
}

// The clock is never advanced here, so the stop event is all that can end the one-hour sleep.
TEST(ManualClockTest, StopWakesASleeperWithTrue) {
  ManualClock clock;
  base::Event stop;
  auto sleeper = std::async(std::launch::async, [&] { return clock.SleepFor(1h, &stop); });
  ASSERT_TRUE(clock.WaitForSleeps(1));
  stop.Set();
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sleeper.get());
}

TEST(ManualClockTest, ReleaseEndsTheOldestSleepsOnly) {
  ManualClock clock;
  auto first = std::async(std::launch::async, [&] { return clock.SleepFor(1h, nullptr); });
  // The second sleep starts only once the first is registered, which fixes which of the two is the
  // oldest.
  ASSERT_TRUE(clock.WaitForSleeps(1));
  auto second = std::async(std::launch::async, [&] { return clock.SleepFor(1h, nullptr); });
  ASSERT_TRUE(clock.WaitForSleeps(2));
  clock.ReleaseUpTo(1);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  clock.ReleaseUpTo(2);
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
}

// With PassSleeps set, SleepFor returns at once on the calling thread and moves the time itself:
// 100 s + 4 s + 9 s gives 113 s. The callback gets the number of the sleep, counted from 1.
TEST(ManualClockTest, PassedSleepsMoveTimeAndCallBackInOrder) {
  ManualClock clock(std::chrono::system_clock::time_point{} + 100s);
  std::vector<int> seen;
  clock.PassSleeps([&](int n) { seen.push_back(n); });
  EXPECT_FALSE(clock.SleepFor(4s, nullptr));
  EXPECT_FALSE(clock.SleepFor(9s, nullptr));
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.WallNow(), std::chrono::system_clock::time_point{} + 113s);
  // Set may also take the wall time backwards, here from 113 s to 5 s.
  clock.Set(std::chrono::system_clock::time_point{} + 5s);
  EXPECT_EQ(clock.WallNow(), std::chrono::system_clock::time_point{} + 5s);
}

// Loop timers fire when the test moves the time, earliest first, and only on the loop; a
// cancelled or dropped timer never runs, even when its time had already come.
TEST(ManualClockTest, LoopTimersFireInTimeOrderWhenTheTimeReachesThem) {
  ManualClock clock;
  boost::asio::io_context loop;
  std::vector<std::string> ran;
  auto late = clock.After(loop, 3s, [&] { ran.push_back("late"); });
  auto early = clock.After(loop, 1s, [&] { ran.push_back("early"); });
  auto cancelled = clock.After(loop, 1s, [&] { ran.push_back("cancelled"); });
  auto dropped = clock.After(loop, 2s, [&] { ran.push_back("dropped"); });
  cancelled->Cancel();

  // One millisecond short of the earliest timer, so the poll must find nothing to run.
  clock.Advance(999ms);
  loop.poll();
  EXPECT_TRUE(ran.empty());
  clock.Advance(2s);  // early and dropped are due; dropped goes before the loop runs
  dropped.reset();
  EXPECT_TRUE(ran.empty()) << "nothing runs off the loop";
  // A poll that runs out of work leaves the io_context stopped, and without restart the next poll
  // would return without running handlers.
  loop.restart();
  loop.poll();
  EXPECT_EQ(ran, (std::vector<std::string>{"early"}));
  // 999 ms + 2 s + 1 ms is exactly 3 s, the moment the late timer is due.
  clock.Advance(1ms);
  loop.restart();
  loop.poll();
  EXPECT_EQ(ran, (std::vector<std::string>{"early", "late"}));
  // Cancelled and dropped timers still count as armed, and the pauses are listed in the order of
  // arming, not of firing.
  EXPECT_EQ(clock.TimersArmed(), 4u);
  EXPECT_EQ(clock.Pauses(), (std::vector<ManualClock::Duration>{3s, 1s, 1s, 2s}));
}

// The real loop timers behind every production clock: a shortened one fires, a cancelled one
// does not.
TEST(FastClockTest, LoopTimersRunOnTheLoopAfterTheirShortenedPause) {
  // Pauses are divided by 1000, so the 20 s timer fires after 20 ms, the lower bound checked at
  // the end.
  testsupport::FastClock clock(1000);
  boost::asio::io_context loop;
  std::vector<std::string> ran;
  // Before the timer is armed: its pause counts from there.
  const auto start = std::chrono::steady_clock::now();
  auto fires = clock.After(loop, 20s, [&] { ran.push_back("fires"); });
  auto cancelled = clock.After(loop, 10s, [&] { ran.push_back("cancelled"); });
  cancelled->Cancel();
  // Returns as soon as the loop has no work left, so the 10 s is only a ceiling. The cancelled
  // timer would have been due first, at 10 ms.
  loop.run_for(10s);
  EXPECT_EQ(ran, (std::vector<std::string>{"fires"}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(LogCaptureTest, WaitsForLinesFromOtherThreadsAndComparesLevelAndText) {
  LogCapture log;
  std::thread writer([] {
    std::this_thread::sleep_for(20ms);
    logging::Warnf("%s %d", "late", 1);
    logging::Warnf("%s %d", "late", 1);
  });
  // An EXPECT, since leaving the test here would destroy a thread that is still joinable, which
  // terminates the process.
  EXPECT_TRUE(log.WaitForLine(LogLine{Level::kWarning, "late 1"}, 2));
  writer.join();
  // The same text at another level must not match; the timeout is short because this wait is meant
  // to run out.
  EXPECT_FALSE(log.WaitForLine(LogLine{Level::kInfo, "late 1"}, 1, 10ms));
  EXPECT_EQ(log.CountPrefix("late"), 2);
  log.Clear();
  EXPECT_TRUE(log.All().empty());
}

TEST(ChildProcessTest, StopEndsAChildThatIgnoresTermWithKill) {
  ChildProcess child;
  ChildProcess::Options options;
  // The shell echoes only after the trap is set, so output in the file proves that TERM is already
  // ignored.
  options.argv = {"sh", "-c", "trap '' TERM; echo up; while :; do sleep 1; done"};
  testsupport::TempDir dir;
  options.stdout_path = dir.File("out");
  child.Start(options);
  ASSERT_TRUE(child.WaitUntil(
      [&] {
        std::error_code ec;
        // The error code overload keeps a file that does not exist yet from throwing; the wait
        // just looks again.
        const auto size = std::filesystem::file_size(dir.File("out"), ec);
        return !ec && size > 0;
      },
      10s));
  // The child gets 200 ms to obey TERM, which it ignores, so it must be KILL that ends it.
  const auto st = child.Stop(200ms);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL);
  EXPECT_FALSE(child.running());
}

TEST(ChildProcessTest, ReadinessWaitGivesUpAsSoonAsTheChildEnds) {
  ChildProcess child;
  ChildProcess::Options options;
  options.argv = {"sh", "-c", "exit 3"};
  child.Start(options);
  const auto start = std::chrono::steady_clock::now();
  // The condition never holds, so only the child's exit can end this wait before its 30 s.
  EXPECT_FALSE(child.WaitUntil([] { return false; }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(child.status().has_value());
  EXPECT_EQ(testsupport::ExitCode(*child.status()), 3);
}

TEST(ChildProcessTest, UnknownProgramEndsWith127AndRunProgramReportsStatus) {
  EXPECT_EQ(testsupport::RunProgram({"sh", "-c", "exit 5"}), 5);
  // A program that cannot be started shows up as exit status 127, the shell's convention for a
  // command not found.
  EXPECT_EQ(testsupport::RunProgram({"/nonexistent/program"}), 127);
}

TEST(TempDirTest, RemovedWithItsContents) {
  std::filesystem::path kept;
  {
    testsupport::TempDir dir("ak-support");
    // Copied, because the path must outlive the directory object that the inner scope destroys.
    kept = dir.path();
    // A file inside makes sure that removal also handles a directory that is not empty.
    dir.Write("b", "x");
    EXPECT_TRUE(std::filesystem::is_directory(kept));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
