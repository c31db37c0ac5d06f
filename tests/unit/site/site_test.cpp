#include "site/site.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "unit/site/site_test_support.hpp"

namespace {

using logging::Level;
using site::Site;
using site_test::LogCapture;
using site_test::LogLine;
using site_test::ManualClock;
using site_test::TempDir;
using namespace std::chrono_literals;

/// StartWatcher on a thread of its own, until Stop.
class Watch {
 public:
  explicit Watch(Site& site) : thread_([this, &site] { result_ = site.StartWatcher(shutdown_); }) {}
  ~Watch() { Stop(); }
  base::Error Stop() {
    shutdown_.Set();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  base::Event shutdown_;
  base::Error result_;
  std::thread thread_;
};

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
  ManualClock clock;
  Site site(dir.path(), clock);
  auto q = site.RegisterMessageSubscriber();
  for (const auto& c : cases) {
    dir.Write("site.data", c.content);
    base::Error err = site.RereadSite();
    EXPECT_EQ(err.text(), c.error) << c.content;
    EXPECT_EQ(q->try_recv().value_or(""), c.id) << c.content;
    EXPECT_FALSE(q->try_recv()) << c.content;
  }
  std::filesystem::remove(dir.path() / "site.data");
  EXPECT_EQ(site.RereadSite().text(),
            "open " + (dir.path() / "site.data").string() + ": no such file or directory");
  EXPECT_FALSE(q->try_recv());
}

TEST(SiteTest, ReadsOnceAtStartThenAfterEveryWriteInTheTree) {
  TempDir dir;
  dir.Write("site.data", "site-1\n");
  dir.Write("other.txt", "x");
  std::filesystem::create_directory(dir.path() / "sub");
  dir.Age();
  LogCapture log;
  ManualClock clock;
  Site site(dir.path(), clock);
  auto q = site.RegisterMessageSubscriber();
  Watch watch(site);

  EXPECT_EQ(q->recv_for(10s), "site-1") << "the start read";
  ASSERT_TRUE(clock.WaitForSleeps(1));
  ASSERT_TRUE(clock.Cycle());
  ASSERT_TRUE(clock.Cycle());

  dir.Touch("other.txt");
  ASSERT_TRUE(clock.Cycle());
  EXPECT_EQ(q->recv_for(10s), "site-1") << "a touch of another file";

  dir.Write("sub/new.txt", "y");
  ASSERT_TRUE(clock.Cycle());
  EXPECT_EQ(q->recv_for(10s), "site-1") << "a file created deeper in the tree";

  dir.Write("site.data", "site-2\r\n");
  dir.Touch("site.data");
  ASSERT_TRUE(clock.Cycle());
  EXPECT_EQ(q->recv_for(10s), "site-2");

  // StartWatcher returns once every reread has finished, so nothing more can arrive: each
  // cycle without a write read nothing.
  EXPECT_FALSE(watch.Stop());
  EXPECT_FALSE(q->try_recv());
  EXPECT_EQ(log.Count({Level::kInfo, "Stop Site watcher"}), 1);
  for (const auto& l : log.All()) EXPECT_GT(l.level, Level::kWarning) << l.message;
}

TEST(SiteTest, TwoWritesInOneCycleGiveOneReread) {
  TempDir dir;
  dir.Write("site.data", "site-1");
  dir.Write("a.txt", "a");
  dir.Write("b.txt", "b");
  dir.Age();
  ManualClock clock;
  Site site(dir.path(), clock);
  auto q = site.RegisterMessageSubscriber();
  Watch watch(site);
  EXPECT_EQ(q->recv_for(10s), "site-1");
  ASSERT_TRUE(clock.WaitForSleeps(1));

  dir.Touch("a.txt");
  dir.Touch("b.txt");
  ASSERT_TRUE(clock.Cycle());
  EXPECT_EQ(q->recv_for(10s), "site-1");
  ASSERT_TRUE(clock.Cycle());
  ASSERT_TRUE(clock.Cycle());
  EXPECT_FALSE(watch.Stop());
  EXPECT_FALSE(q->try_recv());
}

TEST(SiteTest, ReadErrorsAreLoggedAndTheWatchGoesOn) {
  TempDir dir;
  dir.Age();
  LogCapture log;
  ManualClock clock;
  Site site(dir.path(), clock);
  auto q = site.RegisterMessageSubscriber();
  Watch watch(site);

  const std::string file = (dir.path() / "site.data").string();
  EXPECT_TRUE(log.WaitForLine(
      {Level::kError, "Error rereading site: open " + file + ": no such file or directory"}));
  ASSERT_TRUE(clock.WaitForSleeps(1));

  dir.Write("site.data", "\r\n");
  ASSERT_TRUE(clock.Cycle());
  EXPECT_TRUE(log.WaitForLine({Level::kError, "Error rereading site: invalid siteId data=\r\n"}));

  dir.Write("site.data", "site-9");
  dir.Touch("site.data");
  ASSERT_TRUE(clock.Cycle());
  EXPECT_EQ(q->recv_for(10s), "site-9");
  EXPECT_FALSE(watch.Stop());
  EXPECT_FALSE(q->try_recv()) << "nothing was handed out for the failed reads";
}

TEST(SiteTest, UnwatchableDirectoryFailsAtOnce) {
  TempDir dir;
  ManualClock clock;
  Site site(dir.path() / "missing", clock);
  base::Event shutdown;
  EXPECT_EQ(site.StartWatcher(shutdown).text(), "wtch site folder recursively err: lstat " +
                                                    (dir.path() / "missing").string() +
                                                    ": no such file or directory");
}

TEST(SiteTest, AFullSubscriberGetsAWarningAndDoesNotStopTheOthers) {
  TempDir dir;
  dir.Write("site.data", "site-1");
  ManualClock clock;
  Site site(dir.path(), clock);
  auto stuck = site.RegisterMessageSubscriber();
  auto live = site.RegisterMessageSubscriber();
  for (std::size_t i = 0; i < site::kSubscriberCapacity; ++i) ASSERT_TRUE(stuck->try_send("old"));
  LogCapture log;

  auto reread = std::async(std::launch::async, [&] { return site.RereadSite(); });
  ASSERT_EQ(reread.wait_for(10s), std::future_status::ready) << "the full queue held it";
  EXPECT_FALSE(reread.get());
  EXPECT_EQ(live->try_recv(), "site-1");
  EXPECT_EQ(stuck->size(), site::kSubscriberCapacity) << "the identifier is lost for it";
  EXPECT_EQ(log.All(),
            (std::vector<LogLine>{{Level::kWarning, "<Site> Outbound[0] msg channel full"}}));
}

TEST(SiteDeathTest, WatcherErrorEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir dir;
        dir.Write("site.data", "site-1");
        ManualClock clock;
        Site site(dir.path(), clock);
        auto q = site.RegisterMessageSubscriber();
        Watch watch(site);
        (void)q->recv_for(10s);
        std::filesystem::remove_all(dir.path());
        for (int i = 0; i < 50; ++i) clock.Cycle();
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), "Watcher error: lstat .*: no such file or directory");
}

}  // namespace
