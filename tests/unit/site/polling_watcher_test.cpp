#include "site/polling_watcher.hpp"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "unit/site/site_test_support.hpp"

namespace {

using site::PollingWatcher;
using site::WatchEvent;
using site_test::ManualClock;
using site_test::TempDir;

/// Start on a thread of its own. The watcher is closed before the thread is joined, also when
/// a failed assertion ends the test early.
class Running {
 public:
  explicit Running(PollingWatcher& w)
      : w_(w), thread_([&w] { w.Start(std::chrono::seconds(1)); }) {}
  ~Running() { Stop(); }
  void Stop() {
    w_.Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  PollingWatcher& w_;
  std::thread thread_;
};

std::vector<std::string> Drain(base::Chan<WatchEvent>& ch) {
  std::vector<std::string> out;
  while (auto ev = ch.try_recv()) out.push_back(ev->path);
  return out;
}

TEST(PollingWatcherTest, ReportsChangedTimesOneEventPerCycle) {
  TempDir dir;
  dir.Write("a", "1");
  dir.Write("b", "2");
  std::filesystem::create_directory(dir.path() / "sub");
  dir.Age();
  ManualClock clock;
  PollingWatcher w(clock, 1);
  ASSERT_FALSE(w.AddRecursive(dir.path()));
  Running run(w);
  ASSERT_TRUE(clock.WaitForSleeps(1));
  EXPECT_TRUE(w.WaitRunning());

  ASSERT_TRUE(clock.Cycle());
  EXPECT_EQ(Drain(w.Events()), std::vector<std::string>{}) << "nothing changed";

  // Two writes in one cycle: one event. Nobody reads the stream (room for one), so a second
  // event of the cycle would hold the loop and the cycle would never end.
  dir.Touch("a");
  dir.Touch("b");
  ASSERT_TRUE(clock.Cycle());
  EXPECT_EQ(Drain(w.Events()), std::vector<std::string>{(dir.path() / "a").string()});

  // Creating an entry shows as a write of its directory; the new entry is no event itself.
  dir.Write("sub/new", "x");
  ASSERT_TRUE(clock.Cycle());
  EXPECT_EQ(Drain(w.Events()), std::vector<std::string>{(dir.path() / "sub").string()});
  ASSERT_TRUE(clock.Cycle());
  EXPECT_EQ(Drain(w.Events()), std::vector<std::string>{}) << "the new entry is in the baseline";

  // An injected event is not limited by the cycle.
  EXPECT_TRUE(w.TriggerEvent(WatchEvent{"first"}));
  EXPECT_EQ(Drain(w.Events()), std::vector<std::string>{"first"});

  std::filesystem::remove_all(dir.path());
  ASSERT_TRUE(clock.Cycle());
  auto err = w.Errors().try_recv();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "lstat " + dir.path().string() + ": no such file or directory");

  run.Stop();
  EXPECT_FALSE(w.Events().recv()) << "the stream ends when the watcher closes";
  EXPECT_FALSE(w.TriggerEvent(WatchEvent{"late"}));
}

TEST(PollingWatcherTest, AddRecursiveNeedsADirectory) {
  TempDir dir;
  dir.Write("file", "x");
  ManualClock clock;
  PollingWatcher w(clock, 1);
  EXPECT_EQ(w.AddRecursive(dir.path() / "missing").text(),
            "lstat " + (dir.path() / "missing").string() + ": no such file or directory");
  EXPECT_EQ(w.AddRecursive(dir.path() / "file").text(),
            (dir.path() / "file").string() + " is not a directory");
}

TEST(PollingWatcherTest, CloseBeforeStartEndsEverything) {
  ManualClock clock;
  PollingWatcher w(clock, 1);
  w.Close();
  w.Start(std::chrono::seconds(1));  // returns at once
  EXPECT_FALSE(w.WaitRunning());
}

}  // namespace
