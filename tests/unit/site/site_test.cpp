/*
 * Drives a site watcher over a temporary directory with a hand-moved clock and a loop the test
 * polls, so polling periods pass without real waiting. Each identifier the watcher hands out lands
 * in a list that Take empties, so every check sees only what came since the last one. Tests that
 * expect a later write to show first set the tree's times back, then call Start and run the loop
 * for the first read. Failed reads are logged and the watch goes on, whereas losing the watched
 * directory ends the process.
 */
#include "site/site.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "unit/site/site_test_support.hpp"

namespace {

using logging::Level;
using site::Site;
using site_test::LogCapture;
using site_test::ManualClock;
using site_test::TempDir;
using namespace std::chrono_literals;

/// A site watcher on a loop the test runs itself, in simulated time; what it hands out is kept.
struct Watch {
  explicit Watch(const std::filesystem::path& dir)
      : site(loop, dir, clock, [this](const std::string& id) { ids.push_back(id); }) {}

  /// Runs what is due on the loop.
  void Run() {
    // A loop that ran out of work counts as stopped, and poll would then return without running
    // anything.
    loop.restart();
    loop.poll();
  }
  /// One polling period later.
  void Tick() {
    // The clock moves first, so that the polling timer is already due when the loop runs.
    clock.Advance(site::kPollPeriod);
    Run();
  }
  /// What was handed out since the last call.
  std::vector<std::string> Take() { return std::exchange(ids, {}); }

  boost::asio::io_context loop;
  ManualClock clock;
  std::vector<std::string> ids;
  // Declared last: the watcher uses the loop, the clock and the list, which therefore are built
  // before it and destroyed after it.
  Site site;
};

// Only \r and \n are cut, and only at the ends; spaces, tabs and inner breaks belong to the
// identifier. When nothing is left, the error repeats the content as it was read, line breaks
// included.
TEST(SiteTest, RereadSiteStripsOnlyLineBreaksFromBothEnds) {
  struct Case {
    std::string content;
    std::string id;     // handed out; empty when the read fails
    std::string error;  // after "invalid siteId data="
  };
  const Case cases[] = {
      {"site-1", "site-1", ""},
      {"site-1\r\n", "site-1", ""},
      {"\n\r\nsite-1\n\n", "site-1", ""},
      {" site 1\t\r\n", " site 1\t", ""},
      {"a\r\nb\n", "a\r\nb", ""},
      {"", "", "invalid siteId data="},
      {"\r\n\n", "", "invalid siteId data=\r\n\n"},
  };
  TempDir dir;
  Watch w(dir.path());
  for (const auto& c : cases) {
    dir.Write("site.data", c.content);
    base::Error err = w.site.RereadSite();
    EXPECT_EQ(err.text(), c.error) << c.content;
    // A failed read must hand out nothing at all, not an empty identifier.
    const std::vector<std::string> want =
        c.id.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.id};
    EXPECT_EQ(w.Take(), want) << c.content;
  }
  std::filesystem::remove(dir.path() / "site.data");
  EXPECT_EQ(w.site.RereadSite().text(),
            "open " + (dir.path() / "site.data").string() + ": no such file or directory");
  EXPECT_TRUE(w.Take().empty());
}

TEST(SiteTest, ReadsOnceAtStartThenAfterEveryWriteInTheTree) {
  TempDir dir;
  dir.Write("site.data", "site-1\n");
  dir.Write("other.txt", "x");
  std::filesystem::create_directory(dir.path() / "sub");
  // Comes after the last setup write and before Start, so the watcher's first look records the old
  // times.
  dir.Age();
  LogCapture log;
  Watch w(dir.path());
  ASSERT_FALSE(w.site.Start());
  EXPECT_TRUE(w.Take().empty()) << "the start read runs on the loop";

  w.Run();
  EXPECT_EQ(w.Take(), std::vector<std::string>{"site-1"}) << "the start read";
  w.Tick();
  w.Tick();
  EXPECT_TRUE(w.Take().empty()) << "nothing written";

  dir.Touch("other.txt");
  // One millisecond short of the period, to pin down when the look happens.
  w.clock.Advance(site::kPollPeriod - std::chrono::milliseconds(1));
  w.Run();
  EXPECT_TRUE(w.Take().empty()) << "not looked at before the period is over";
  w.clock.Advance(std::chrono::milliseconds(1));
  w.Run();
  EXPECT_EQ(w.Take(), std::vector<std::string>{"site-1"}) << "a touch of another file";

  dir.Write("sub/new.txt", "y");
  w.Tick();
  EXPECT_EQ(w.Take(), std::vector<std::string>{"site-1"}) << "a file created deeper in the tree";

  dir.Write("site.data", "site-2\r\n");
  dir.Touch("site.data");
  w.Tick();
  EXPECT_EQ(w.Take(), std::vector<std::string>{"site-2"});

  w.site.Stop();
  // A second Stop is harmless and, as the count below shows, logs nothing more.
  w.site.Stop();
  dir.Touch("site.data");
  w.Tick();
  w.Tick();
  EXPECT_TRUE(w.Take().empty()) << "nothing is looked at after the stop";
  EXPECT_EQ(log.Count({Level::kInfo, "Stop Site watcher"}), 1);
  // Larger levels are less severe: the info line of the stop has to pass this check too.
  for (const auto& l : log.All()) EXPECT_GT(l.level, Level::kWarning) << l.message;
}

TEST(SiteTest, TwoWritesInOneCycleGiveOneReread) {
  TempDir dir;
  dir.Write("site.data", "site-1");
  dir.Write("a.txt", "a");
  dir.Write("b.txt", "b");
  dir.Age();
  Watch w(dir.path());
  ASSERT_FALSE(w.site.Start());
  w.Run();
  EXPECT_EQ(w.Take(), std::vector<std::string>{"site-1"});

  dir.Touch("a.txt");
  dir.Touch("b.txt");
  w.Tick();
  EXPECT_EQ(w.Take(), std::vector<std::string>{"site-1"});
  // The second touch was taken in with the first look, so it must not show up as a late reread.
  w.Tick();
  w.Tick();
  EXPECT_TRUE(w.Take().empty());
}

TEST(SiteTest, ReadErrorsAreLoggedAndTheWatchGoesOn) {
  TempDir dir;
  dir.Age();
  LogCapture log;
  Watch w(dir.path());
  // A missing site.data is no reason for Start to fail; only the read on the loop reports it.
  ASSERT_FALSE(w.site.Start());
  w.Run();

  const std::string file = (dir.path() / "site.data").string();
  EXPECT_EQ(log.Count({Level::kError,
                       "Error rereading site: open " + file + ": no such file or directory"}),
            1);

  // The file is new, so the changed time of the directory is enough to show the write.
  dir.Write("site.data", "\r\n");
  w.Tick();
  EXPECT_EQ(log.Count({Level::kError, "Error rereading site: invalid siteId data=\r\n"}), 1);
  EXPECT_TRUE(w.Take().empty()) << "nothing was handed out for the failed reads";

  dir.Write("site.data", "site-9");
  // The file was written a moment ago, and a second write could get the same timestamp. The touch
  // makes the change certain to show.
  dir.Touch("site.data");
  w.Tick();
  EXPECT_EQ(w.Take(), std::vector<std::string>{"site-9"});
}

TEST(SiteTest, UnwatchableDirectoryFailsAtOnce) {
  TempDir dir;
  Watch w(dir.path() / "missing");
  EXPECT_EQ(w.site.Start().text(), "wtch site folder recursively err: lstat " +
                                       (dir.path() / "missing").string() +
                                       ": no such file or directory");
  w.Tick();
  EXPECT_EQ(w.clock.TimersArmed(), 0u) << "no watch was started";
}

// The statement runs in a child process. Exit code 2 means Start failed and 0 that the watcher
// survived the loss of its directory, so only the watcher's own exit with 1 passes.
TEST(SiteDeathTest, WatcherErrorEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir dir;
        dir.Write("site.data", "site-1");
        Watch w(dir.path());
        if (w.site.Start()) std::_Exit(2);
        w.Run();
        std::filesystem::remove_all(dir.path());
        w.Tick();
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), "Watcher error: lstat .*: no such file or directory");
}

}  // namespace
