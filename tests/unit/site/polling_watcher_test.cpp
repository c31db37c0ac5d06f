#include "site/polling_watcher.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/site/site_test_support.hpp"

namespace {

using site::PollingWatcher;
using site::WatchEvent;
using site_test::TempDir;

// One look; the paths of its writes, or the look's error text.
std::vector<std::string> Look(PollingWatcher& w) {
  std::vector<WatchEvent> writes;
  if (base::Error err = w.Poll(writes)) return {"error: " + err.text()};
  std::vector<std::string> out;
  for (const WatchEvent& ev : writes) out.push_back(ev.path);
  return out;
}

TEST(PollingWatcherTest, ReportsChangedTimesOneEventPerLook) {
  TempDir dir;
  dir.Write("a", "1");
  dir.Write("b", "2");
  std::filesystem::create_directory(dir.path() / "sub");
  dir.Age();
  PollingWatcher w(1);
  ASSERT_FALSE(w.AddRecursive(dir.path()));

  EXPECT_EQ(Look(w), std::vector<std::string>{}) << "nothing changed";

  // Two writes in one look: one event.
  dir.Touch("a");
  dir.Touch("b");
  EXPECT_EQ(Look(w), std::vector<std::string>{(dir.path() / "a").string()});

  // Creating an entry shows as a write of its directory; the new entry is no event itself.
  dir.Write("sub/new", "x");
  EXPECT_EQ(Look(w), std::vector<std::string>{(dir.path() / "sub").string()});
  EXPECT_EQ(Look(w), std::vector<std::string>{}) << "the new entry is in the baseline";

  std::filesystem::remove_all(dir.path());
  EXPECT_EQ(Look(w), std::vector<std::string>{"error: lstat " + dir.path().string() +
                                              ": no such file or directory"});
}

TEST(PollingWatcherTest, AddRecursiveNeedsADirectory) {
  TempDir dir;
  dir.Write("file", "x");
  PollingWatcher w(1);
  EXPECT_EQ(w.AddRecursive(dir.path() / "missing").text(),
            "lstat " + (dir.path() / "missing").string() + ": no such file or directory");
  EXPECT_EQ(w.AddRecursive(dir.path() / "file").text(),
            (dir.path() / "file").string() + " is not a directory");
}

}  // namespace
