/*
 * Checks a log file of limited size that moves its full content aside under a name carrying the
 * UTC time and goes on in a new file. The fixture supplies a clock the tests can set, so those
 * names are known in advance, and most checks compare the directory's names, sizes and modes with
 * what is expected. Write returns an error that is true on failure, hence ASSERT_FALSE around
 * writes that must succeed. A test that wants another path has to change path_ before it calls
 * Options(), which copies it.
 */
#include "logging/rotating_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/temp_dir.hpp"

namespace logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using testsupport::ReadFile;

// 2024-05-01T13:45:10.123Z
const system_clock::time_point kStart =
    std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 13h + 45min + 10s + 123ms;

void WriteFile(const fs::path& p, const std::string& data, mode_t mode) {
  // The temporary stream is closed at the end of this statement, so the data is written before the
  // mode changes.
  std::ofstream(p, std::ios::binary) << data;
  // chmod is not subject to the umask, so the file gets exactly the mode asked for.
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type bits and keeps the permissions, with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named but not created: the tests either make it themselves or check that the first write
    // does.
    dir_ = tmp_.path() / "log";
    path_ = dir_ / "amber-kite.log";
    // With 022 a new directory comes out as 0755 whatever the caller's setting. The umask belongs
    // to the process, so TearDown puts the old one back.
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }

  RotatingFileOptions Options() {
    RotatingFileOptions o;
    o.path = path_.string();
    // Reads now_ at each call, so a test can move the time under a RotatingFile that is already
    // open. The fixture outlives it, as the tests keep it in a local variable.
    o.clock = [this] { return now_; };
    return o;
  }

  // Every file name in the log directory.
  std::set<std::string> Names() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
    return names;
  }

  testsupport::TempDir tmp_{"ak-rotating"};
  fs::path dir_, path_;
  system_clock::time_point now_ = kStart;
  mode_t old_umask_ = 0;
};

TEST_F(RotatingFileTest, FirstWriteCreatesDirectoryAndPrivateFile) {
  path_ = dir_ / "sub" / "amber-kite.log";
  RotatingFile f(Options());
  EXPECT_FALSE(fs::exists(dir_));  // nothing happens before the first write
  ASSERT_FALSE(f.Write("one\n"));
  ASSERT_FALSE(f.Write("two\n"));
  EXPECT_EQ(Mode(dir_), 0755u);
  EXPECT_EQ(Mode(dir_ / "sub"), 0755u);
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(ReadFile(path_), "one\ntwo\n");
}

TEST_F(RotatingFileTest, AppendsToExistingFileThatHasRoom) {
  fs::create_directories(dir_);
  WriteFile(path_, "old\n", 0644);
  {
    RotatingFile f(Options());
    ASSERT_FALSE(f.Write("new\n"));
  }
  EXPECT_EQ(ReadFile(path_), "old\nnew\n");
  // The existing mode stays. 0600 is for files that the log creates itself.
  EXPECT_EQ(Mode(path_), 0644u);
  EXPECT_EQ(Names(), std::set<std::string>{"amber-kite.log"});
}

TEST_F(RotatingFileTest, ExistingFileWithoutRoomIsRotatedAndItsModeAndOwnerTakenOver) {
  fs::create_directories(dir_);
  // Leaves room for 10 bytes, while the line written below has 22, so the file must be rotated on
  // its first use.
  const std::string old(kMaxLogSize - 10, 'o');
  WriteFile(path_, old, 0640);
  // Giving a file to another user takes root, so the owner is checked just when the test runs as
  // root.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path_.c_str(), 1234, 5678), 0);
  }

  RotatingFile f(Options());
  ASSERT_FALSE(f.Write("this line is too long\n"));

  // kStart's time of day, 13:45:10.123, with hyphens for the colons.
  const fs::path rotated = dir_ / "amber-kite-2024-05-01T13-45-10.123.log";
  EXPECT_EQ(Names(), (std::set<std::string>{"amber-kite.log", rotated.filename()}));
  EXPECT_EQ(ReadFile(rotated), old);
  EXPECT_EQ(ReadFile(path_), "this line is too long\n");
  EXPECT_EQ(Mode(path_), 0640u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldPassTheLimit) {
  RotatingFile f(Options());
  // With the newline a line has 1024 bytes, and 5 * 1024 of them make 5242880, the limit itself. A
  // file may reach it but not pass it.
  const std::string line(1023, 'x');
  const std::string full = line + "\n";
  // Exactly 5 MiB fits without rotating.
  for (int i = 0; i < 5 * 1024; ++i) ASSERT_FALSE(f.Write(full)) << i;
  EXPECT_EQ(fs::file_size(path_), static_cast<std::uintmax_t>(kMaxLogSize));
  EXPECT_EQ(Names().size(), 1u);

  // Shows that the name takes the time of the rotation and not of the first write: 10.123 becomes
  // 12.123.
  now_ += 2s;
  ASSERT_FALSE(f.Write("next\n"));
  const fs::path rotated = dir_ / "amber-kite-2024-05-01T13-45-12.123.log";
  EXPECT_EQ(Names(), (std::set<std::string>{"amber-kite.log", rotated.filename()}));
  EXPECT_EQ(fs::file_size(rotated), static_cast<std::uintmax_t>(kMaxLogSize));
  EXPECT_EQ(ReadFile(path_), "next\n");
  EXPECT_EQ(Mode(path_), 0600u);
}

TEST_F(RotatingFileTest, SixRotationsKeepTheFiveNewest) {
  RotatingFile f(Options());
  const std::string chunk(64 * 1024, 'y');  // 80 chunks fill the file exactly
  for (int i = 0; i < 80; ++i) ASSERT_FALSE(f.Write(chunk));
  std::set<std::string> want = {"amber-kite.log"};
  for (int rotation = 1; rotation <= 6; ++rotation) {
    // A new minute for each rotation keeps the names apart.
    now_ = kStart + rotation * 1min;
    // The file is full, so this chunk starts a new one. The 79 that follow fill it again for the
    // next round.
    ASSERT_FALSE(f.Write(chunk));  // rotates
    for (int i = 0; i < 79; ++i) ASSERT_FALSE(f.Write(chunk));
    // The backup of rotation 1 is the oldest of six and must be gone at the end, so the expected
    // names start with rotation 2.
    if (rotation >= 2) {
      want.insert(fs::path(RotatingFile::BackupName(path_.string(), now_)).filename());
    }
  }
  EXPECT_EQ(Names(), want);
  // The sixth rotation falls at 13:45:10 plus six minutes. Spelling its name out keeps the check
  // from resting on BackupName alone.
  EXPECT_TRUE(want.count("amber-kite-2024-05-01T13-51-10.123.log"));
  for (const auto& n : want) EXPECT_EQ(fs::file_size(dir_ / n), std::uintmax_t(kMaxLogSize)) << n;
}

TEST_F(RotatingFileTest, RotatedFilesOlderThan31DaysByNameTimeAreDeleted) {
  fs::create_directories(dir_);
  // One millisecond past 31 days is deleted, while exactly 31 days, the next name, is still kept.
  // With three backups in all, the limit of five can't be what removes one.
  const std::string old_name = RotatingFile::BackupName(path_.string(), kStart - 31 * 24h - 1ms);
  const std::string edge_name = RotatingFile::BackupName(path_.string(), kStart - 31 * 24h);
  const std::string young_name = RotatingFile::BackupName(path_.string(), kStart - 30 * 24h);
  for (const auto& n : {old_name, edge_name, young_name}) WriteFile(n, "r\n", 0600);
  // A young name on an old file stays: the name is what counts, not the modification time.
  const timeval ancient[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimes(young_name.c_str(), ancient), 0);
  // Files that are not this log's rotated files are never touched.
  const std::set<std::string> foreign = {
      "amber-kite-notatime.log", "amber-kite-2024-02-30T00-00-00.000.log",
      "other-2000-01-01T00-00-00.000.log", "amber-kite-2000-01-01T00-00-00.000.log.gz"};
  // These carry no time, a 30 February, another log's prefix, and a further ending after ".log".
  for (const auto& n : foreign) WriteFile(dir_ / n, "f\n", 0600);

  RotatingFile f(Options());
  ASSERT_FALSE(f.Write("x\n"));  // the first open cleans up

  std::set<std::string> want = foreign;
  want.insert("amber-kite.log");
  want.insert(fs::path(edge_name).filename());
  want.insert(fs::path(young_name).filename());
  EXPECT_EQ(Names(), want);
}

TEST_F(RotatingFileTest, OverLongWriteFailsAndLeavesTheFileAlone) {
  RotatingFile f(Options());
  ASSERT_FALSE(f.Write("first\n"));
  base::Error err = f.Write(std::string(kMaxLogSize + 1, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "write length 5242881 exceeds maximum file size 5242880");
  EXPECT_EQ(ReadFile(path_), "first\n");
  // The refused write must not rotate either, so there is still one file.
  EXPECT_EQ(Names().size(), 1u);
  // A line of exactly the limit still goes out, into a fresh file.
  ASSERT_FALSE(f.Write(std::string(kMaxLogSize, 'x')));
  // "first" and its newline already take 6 bytes, so a line of the full limit can't join them and
  // brings about the rotation.
  EXPECT_EQ(fs::file_size(path_), std::uintmax_t(kMaxLogSize));
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(RotatingFileTest, UnwritablePlaceFailsUntilItIsFixed) {
  WriteFile(tmp_.path() / "plain", "", 0600);
  // A plain file stands where a directory is needed, so the log directory can't be created. This
  // fails for root as well, which a missing permission would not.
  path_ = tmp_.path() / "plain" / "log" / "amber-kite.log";
  RotatingFile f(Options());
  base::Error err = f.Write("lost\n");
  ASSERT_TRUE(err);
  // The error has to name the path that is in the way.
  EXPECT_NE(err.text().find(path_.parent_path().parent_path().string()), std::string::npos)
      << err.text();
  fs::remove(tmp_.path() / "plain");
  // The same object tries again on the next write, so one failure doesn't stop it for good. The
  // line that failed isn't kept for later, as the content below shows.
  ASSERT_FALSE(f.Write("kept\n"));
  EXPECT_EQ(ReadFile(path_), "kept\n");
}

TEST(RotatingFileNameTest, NamesCarryUtcTimeWithMilliseconds) {
  EXPECT_EQ(RotatingFile::BackupName("/var/log/x/amber-kite.log", kStart),
            "/var/log/x/amber-kite-2024-05-01T13-45-10.123.log");
  // 7 ms and 999 us give .007: the fraction is cut, not rounded up.
  EXPECT_EQ(
      RotatingFile::BackupName(
          "amber-kite.log", std::chrono::sys_days{std::chrono::year{2025} / 12 / 31} + 7ms + 999us),
      "amber-kite-2025-12-31T00-00-00.007.log");

  EXPECT_EQ(RotatingFile::BackupTime("/d/amber-kite.log", "amber-kite-2024-05-01T13-45-10.123.log"),
            kStart);
  // In order: no time, two digits of milliseconds, colons, month 13, hour 24, and the wrong
  // ending. Clean-up goes by the time in the name, so a lenient reading could delete files that
  // aren't backups.
  for (const char* bad :
       {"amber-kite.log", "amber-kite-2024-05-01T13-45-10.12.log",
        "amber-kite-2024-05-01T13:45:10.123.log", "amber-kite-2024-13-01T13-45-10.123.log",
        "amber-kite-2024-05-01T24-00-00.000.log", "amber-kite-2024-05-01T13-45-10.123.txt"}) {
    EXPECT_FALSE(RotatingFile::BackupTime("/d/amber-kite.log", bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace logging
