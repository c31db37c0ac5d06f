// The spool file on its own: what a start finds after a clean stop, a power cut in the middle of
// an append, a corrupt record or a file that is not a spool; and a directory that cannot be
// made, is read-only or is full.

#include "timeline/spool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace timeline::spool_test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileHeader = 8;  // "AKSPOOL" and the version

// Line protocol as the buffer keeps it; the third holds a line feed inside a string field, which
// the server stores as it is, so lines cannot be told apart by their line feeds.
const std::vector<std::string> kLines = {
    "alarm,event_id=6 value=\"Smoke!\" 1700000000000000001\n",
    "alarm,event_id=7 value=\"Water\" 1700000000000000002\n",
    "alarm,event_id=74 note_en=\"two\nlines\" 1700000000000000003\n",
    "alarm,event_id=8 value=\"Gas\" 1700000000000000004\n",
    "alarm,event_id=9 value=\"Heat\" 1700000000000000005\n",
    "alarm,event_id=10 value=\"Door\" 1700000000000000006\n",
};

std::vector<std::string> Lines(std::size_t from, std::size_t to) {
  return {kLines.begin() + static_cast<std::ptrdiff_t>(from),
          kLines.begin() + static_cast<std::ptrdiff_t>(to)};
}

std::vector<std::string> AsVector(const std::deque<std::string>& d) { return {d.begin(), d.end()}; }

void WriteBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class SpoolTest : public testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "spool"; }
  fs::path file() const { return dir() / Spool::kFileName; }

  // Three records of 2, 1 and 3 events, written by the spool itself; where each ends.
  std::vector<std::size_t> WriteThreeRecords() {
    Spool spool(dir());
    EXPECT_TRUE(spool.Open(100).ok());
    std::vector<std::size_t> ends;
    for (auto [from, to] : {std::pair{0u, 2u}, std::pair{2u, 3u}, std::pair{3u, 6u}}) {
      EXPECT_FALSE(spool.Append(Lines(from, to)));
      ends.push_back(static_cast<std::size_t>(fs::file_size(file())));
    }
    return ends;
  }

  testsupport::LogCapture log_;
  testsupport::TempDir tmp_{"ak-spool"};
};

// Each case changes the file of three whole records as a power cut or the flash would; the
// next open keeps the whole records before the damage, counts what it dropped, and cuts the
// file back so that the next append follows the last whole record.
TEST_F(SpoolTest, WholeRecordsAreReadAndATornOrCorruptTailIsDroppedCountedAndCutOff) {
  struct Case {
    const char* name;
    std::function<void(std::string& bytes, const std::vector<std::size_t>& ends)> damage;
    std::size_t whole_events;  // the first events that survive
    std::uint64_t torn;
  };
  const std::vector<Case> cases = {
      {"whole records", [](std::string&, const auto&) {}, 6, 0},
      {"cut inside the last record's header",
       [](std::string& b, const auto& e) { b.resize(e[1] + 5); }, 3, 1},
      {"cut right after the last record's header",
       [](std::string& b, const auto& e) { b.resize(e[1] + 12); }, 3, 3},
      {"cut in the middle of the last record",
       [](std::string& b, const auto& e) { b.resize((e[1] + e[2]) / 2); }, 3, 3},
      {"the last byte missing", [](std::string& b, const auto& e) { b.resize(e[2] - 1); }, 3, 3},
      {"a flipped bit in the middle record: it and all after it dropped",
       [](std::string& b, const auto& e) { b[e[0] + 20] ^= 0x10; }, 2, 1},
      {"a corrupt length in the middle record",
       [](std::string& b, const auto& e) { b[e[0] + 3] = '\x7f'; }, 2, 1},
      {"cut inside the first record",
       [](std::string& b, const auto&) { b.resize(kFileHeader + 7); }, 0, 1},
      {"cut inside the file's header", [](std::string& b, const auto&) { b.resize(3); }, 0, 1},
      {"only the file's header", [](std::string& b, const auto&) { b.resize(kFileHeader); }, 0, 0},
      {"an empty file", [](std::string& b, const auto&) { b.clear(); }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    const std::vector<std::size_t> ends = WriteThreeRecords();
    std::string bytes = testsupport::ReadFile(file());
    c.damage(bytes, ends);
    WriteBytes(file(), bytes);
    log_.Clear();

    Spool spool(dir());
    base::Result<SpoolContents> got = spool.Open(100);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(AsVector(got->lines), Lines(0, c.whole_events));
    EXPECT_EQ(got->events, c.whole_events);
    EXPECT_EQ(got->torn, c.torn);
    EXPECT_EQ(spool.events(), c.whole_events);
    const int torn_lines =
        log_.CountPrefix("[timeline] Spool file " + file().string() + " torn or corrupt at byte ");
    EXPECT_EQ(torn_lines, c.torn > 0 ? 1 : 0) << testing::PrintToString(log_.Messages());
    // Nothing whole left: the directory is empty again.
    EXPECT_EQ(fs::exists(file()), c.whole_events > 0);

    ASSERT_FALSE(spool.Append(Lines(5, 6)));
    Spool again(dir());
    got = again.Open(100);
    ASSERT_TRUE(got.ok()) << got.error().text();
    std::vector<std::string> want = Lines(0, c.whole_events);
    want.push_back(kLines[5]);
    EXPECT_EQ(AsVector(got->lines), want);
    EXPECT_EQ(got->torn, 0u) << "the damage was cut off";
  }
}

TEST_F(SpoolTest, OnlyTheNewestAreKeptWhenTheFileHoldsMore) {
  WriteThreeRecords();
  Spool spool(dir());
  base::Result<SpoolContents> got = spool.Open(4);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(AsVector(got->lines), Lines(2, 6));
  EXPECT_EQ(got->events, 6u);
  EXPECT_EQ(spool.events(), 6u);
}

// Something that is not a spool of this format is not guessed at: it is kept for a person to
// look at, under another name, and the service goes on with an empty spool.
TEST_F(SpoolTest, AFileThatCannotBeReadIsMovedAsideAndTheSpoolStartsEmpty) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"another format", [](const fs::path& f) { WriteBytes(f, "timeline 2.0\n"); },
       "it is not a spool file of this version"},
      {"a later version", [](const fs::path& f) { WriteBytes(f, std::string("AKSPOOL\x02", 8)); },
       "it is not a spool file of this version"},
      {"a directory in its place", [](const fs::path& f) { fs::create_directories(f / "inside"); },
       "open: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::create_directories(dir());
    c.make(file());
    log_.Clear();

    Spool spool(dir());
    base::Result<SpoolContents> got = spool.Open(100);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_TRUE(got->lines.empty());
    EXPECT_FALSE(fs::exists(file()));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir())) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].string().rfind(file().string() + ".unreadable-", 0), 0u) << aside[0];
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{"[timeline] Spool file " + file().string() +
                                                        " cannot be read (" + c.why +
                                                        "): moved aside to " + aside[0].string()});
    ASSERT_FALSE(spool.Append(Lines(0, 1)));
    Spool again(dir());
    EXPECT_EQ(AsVector(again.Open(100)->lines), Lines(0, 1));
  }
}

TEST_F(SpoolTest, TheFileExistsOnlyWhileItHoldsEventsAndARewriteReplacesIt) {
  Spool spool(dir());
  ASSERT_TRUE(spool.Open(100).ok());
  EXPECT_TRUE(fs::is_directory(dir())) << "made when missing";
  EXPECT_EQ(log_.Messages(),
            std::vector<std::string>{"[timeline] Spool directory " + dir().string() + " made"});
  EXPECT_FALSE(fs::exists(file())) << "nothing to keep, no file";

  ASSERT_FALSE(spool.Append(Lines(0, 4)));
  ASSERT_FALSE(spool.Rewrite(Lines(2, 4)));
  EXPECT_EQ(spool.events(), 2u);
  ASSERT_FALSE(spool.Append(Lines(4, 5)));
  {
    Spool reader(dir());
    EXPECT_EQ(AsVector(reader.Open(100)->lines), Lines(2, 5));
  }
  ASSERT_FALSE(spool.Clear());
  EXPECT_TRUE(fs::is_empty(dir()));
  EXPECT_EQ(spool.events(), 0u);
}

TEST_F(SpoolTest, ADirectoryThatCannotBeMadeIsAnError) {
  tmp_.Write("state", "a file where a directory should be");
  Spool spool(tmp_.path() / "state" / "spool");
  base::Result<SpoolContents> got = spool.Open(100);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "make " + (tmp_.path() / "state" / "spool").string() + ": not a directory");
}

// Runs `body` in a child process with mounts of its own, so that a test can make a directory
// read-only or small without touching the machine's; what the body returns ("" when all went
// as expected).
std::string InPrivateMounts(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = std::string("private mounts: ") + std::strerror(errno);
    } else {
      out = body();
    }
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) got += " (child ended badly)";
  return got;
}

// What a hub's flash can do to the spool: a read-only mount (a failing card remounted by the
// kernel) makes the spool unusable at start; a full one fails an append, and the file keeps
// its whole records only.
TEST_F(SpoolTest, AReadOnlyOrFullDirectoryFailsOpenOrAppendAndLeavesTheFileWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
  fs::create_directories(dir());
  const std::string d = dir().string();

  EXPECT_EQ(
      InPrivateMounts([&]() -> std::string {
        if (::mount(d.c_str(), d.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, d.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
          return std::string("read-only mount: ") + std::strerror(errno);
        }
        Spool spool(dir());
        base::Result<SpoolContents> got = spool.Open(100);
        if (got.ok()) return "opened a read-only directory";
        return got.error().text() == d + ": read-only file system" ? "" : got.error().text();
      }),
      "");

  EXPECT_EQ(InPrivateMounts([&]() -> std::string {
              if (::mount("tmpfs", d.c_str(), "tmpfs", 0, "size=64k") != 0) {
                return std::string("tmpfs: ") + std::strerror(errno);
              }
              Spool spool(dir());
              if (!spool.Open(100).ok()) return "open failed";
              if (base::Error err = spool.Append(Lines(0, 2))) return err.text();
              const auto whole = fs::file_size(file());
              {
                // The rest of the file system, taken by something else.
                std::ofstream fill(dir() / "fill", std::ios::binary);
                const std::string block(4096, 'x');
                while (fill << block && fill.flush()) {
                }
              }
              const base::Error err = spool.Append({std::string(16384, 'y')});
              if (!err) return "appended to a full file system";
              if (err.text() != "write " + file().string() + ": no space left on device") {
                return err.text();
              }
              if (fs::file_size(file()) != whole) return "the file kept a half-written record";
              fs::remove(dir() / "fill");
              Spool again(dir());
              base::Result<SpoolContents> got = again.Open(100);
              if (!got.ok() || AsVector(got->lines) != Lines(0, 2) || got->torn != 0) {
                return "not the whole records after a failed append";
              }
              return "";
            }),
            "");
}

}  // namespace
}  // namespace timeline::spool_test
