/*
 * Drives the logger from setup to the finished log file. A test points it at a file in a temporary
 * directory with SetupLoggerAt, logs through the level functions, swaps in a null sink to close
 * the file, and then reads it back. Sink and threshold belong to the process and not to a test,
 * which is why the fixture resets them after each one. Calls that end the process run in a child
 * through EXPECT_EXIT.
 */
#include "logging/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "logging/rotating_file.hpp"
#include "support/null_sink.hpp"
#include "support/temp_dir.hpp"

namespace logging {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ReadFile;

// The pattern must cover the whole text, so a surplus line in the log fails the match. It also
// gives the tests std::regex syntax, such as \d.
MATCHER_P(MatchesStdRegex, pattern, "") { return std::regex_match(arg, std::regex(pattern)); }

class LoggerTest : public ::testing::Test {
 protected:
  // Installing the null sink closes whatever log file the previous sink held.
  void TearDown() override { SetSink(std::make_unique<testsupport::NullSink>(), Level::kInfo); }
  // Must stay above dir_, which is initialised from it: members are built in the order they are
  // declared.
  testsupport::TempDir tmp_{"ak-logger"};
  const fs::path dir_ = tmp_.path();
};

TEST(ParseLevelTest, Names) {
  struct Case {
    const char* name;
    std::optional<Level> want;
  };
  // Case doesn't matter, but the name has to match in full: a leading space or an extra letter
  // gives no level.
  const Case cases[] = {
      {"panic", Level::kPanic},  {"FATAL", Level::kFatal},     {"error", Level::kError},
      {"warn", Level::kWarning}, {"WARNING", Level::kWarning}, {"Info", Level::kInfo},
      {"debug", Level::kDebug},  {"trace", Level::kTrace},     {"verbose", std::nullopt},
      {"", std::nullopt},        {" info", std::nullopt},      {"warnings", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.want) << '"' << c.name << '"';
}

// The level texts of the lines in the log file, in order.
std::string LevelsInFile(const fs::path& p) {
  std::string levels;
  std::istringstream in(ReadFile(p));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d (\S+) line)"))) {
      // The returned text can't equal an expected list, so the caller's comparison fails and shows
      // the offending line.
      return "bad line: " + line;
    }
    // The space follows each level, the last included, which is why the expected strings end in
    // one.
    levels += m[1].str() + " ";
  }
  return levels;
}

TEST_F(LoggerTest, ThresholdFromTheConfiguredName) {
  struct Case {
    const char* level_name;
    const char* want;
  };
  // An empty or unknown name acts like "debug". Just "trace" lets the T line through.
  const Case cases[] = {
      {"trace", "PANIC E W I D T "}, {"debug", "PANIC E W I D "}, {"", "PANIC E W I D "},
      {"verbose", "PANIC E W I D "}, {"WARNING", "PANIC E W "},   {"warn", "PANIC E W "},
      {"Error", "PANIC E "},         {"panic", "PANIC "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level_name);
    // Each case gets a directory of its own, 0, 1 and so on, so its file starts without lines from
    // the case before.
    const fs::path path = dir_ / std::to_string(n++) / "amber-kite.log";
    SetupLoggerAt(c.level_name, path.string());
    // Six of the seven levels are logged. Fatal is left out because Fatalf would end the test
    // process.
    Write(Level::kPanic, "line");
    Errorf("line");
    Warnf("line");
    Infof("line");
    Debugf("line");
    Tracef("line");
    SetSink(std::make_unique<testsupport::NullSink>(), Level::kInfo);
    EXPECT_EQ(LevelsInFile(path), c.want);
  }
}

TEST_F(LoggerTest, LinesCarryFormattedMessageAndFields) {
  const fs::path path = dir_ / "amber-kite.log";
  SetupLoggerAt("info", path.string());
  Infof("[not] %s %d %t", "sent", 3, true);
  Write(Level::kError, "message", {F("error", base::Error::New("cause")), F("n", 7)});
  SetSink(std::make_unique<testsupport::NullSink>(), Level::kInfo);
  // The line breaks inside the raw string are part of the pattern and match the newline that ends
  // each log line.
  EXPECT_THAT(ReadFile(path), MatchesStdRegex(R"(\d\d-\d\d \d\d:\d\d:\d\d I \[not\] sent 3 true
\d\d-\d\d \d\d:\d\d:\d\d E message error=cause n=7
)"));
}

TEST_F(LoggerTest, FailedWriteLosesTheLineAndTheServiceGoesOn) {
  const fs::path path = dir_ / "amber-kite.log";
  SetupLoggerAt("info", path.string());
  // Timestamp (14) + " I " + message + "\n" makes the line 8 bytes too long.
  const std::string huge(kMaxLogSize - 10, 'h');
  ::testing::internal::CaptureStderr();
  // The message has 5242870 bytes, and with the 18 around it the line comes to 5242888, the length
  // in the expected text below.
  Infof("%s", huge);
  Infof("after");
  // Ends the capture before the sink is swapped, so it holds just what the two log calls wrote.
  const std::string err = ::testing::internal::GetCapturedStderr();
  SetSink(std::make_unique<testsupport::NullSink>(), Level::kInfo);
  EXPECT_EQ(err,
            "Failed to write to log, write length 5242888 exceeds maximum file size 5242880\n");
  EXPECT_THAT(ReadFile(path), MatchesStdRegex(R"(\d\d-\d\d \d\d:\d\d:\d\d I after
)"));
}

TEST_F(LoggerTest, ConcurrentLinesStayWholeAcrossRotation) {
  const fs::path path = dir_ / "amber-kite.log";
  SetupLoggerAt("info", path.string());
  constexpr int kThreads = 4, kLines = 400;
  const std::string body(4000, 'b');
  {
    // A jthread joins when destroyed, so the end of this block waits for the four writers. The
    // sink must not be swapped before that, or late lines would miss the file.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) Infof("%d %s %d", t, body, i);
      });
    }
  }
  SetSink(std::make_unique<testsupport::NullSink>(), Level::kInfo);

  // The number of the next line expected from each thread. It runs on across files, so they have
  // to be read from oldest to newest.
  std::vector<int> next(kThreads, 0);
  // Rotated files oldest first (their names sort by time), then the live file.
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path() != path) paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  paths.push_back(path);
  const std::regex re(R"(\d\d-\d\d \d\d:\d\d:\d\d I (\d) b{4000} (\d+))");
  for (const auto& p : paths) {
    std::istringstream in(ReadFile(p));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      // Two lines mixed together, or one split between files, would not fit the pattern.
      ASSERT_TRUE(std::regex_match(line, m, re)) << line.substr(0, 80);
      const int t = std::stoi(m[1].str());
      // Compares first and counts up afterwards, so a lost, repeated or reordered line shows at
      // once.
      ASSERT_EQ(std::stoi(m[2].str()), next[t]++) << "thread " << t;
    }
  }
  // A line has at most 4024 bytes, so about 1300 of the 1600 fit in the first file and the rest go
  // to the second.
  EXPECT_EQ(paths.size(), 2u);  // about 6.5 MB of lines: one rotation
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

TEST_F(LoggerTest, FatalLineIsWrittenThenExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child shares this test's temp directory
  const fs::path path = dir_ / "amber-kite.log";
  EXPECT_EXIT(
      {
        SetupLoggerAt("error", path.string());
        Fatalf("Unrecoverable MQTT err: %v", base::Error::New("gone"));
      },
      ::testing::ExitedWithCode(1), "");
  // The child wrote this file, so the line must have reached it before the exit.
  EXPECT_THAT(ReadFile(path), MatchesStdRegex(
                                  R"(\d\d-\d\d \d\d:\d\d:\d\d FATAL Unrecoverable MQTT err: gone
)"));
}

TEST(LoggerStartTest, BeforeSetupLinesGoToStandardErrorAtInfo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, still in its first phase
  EXPECT_EXIT(
      {
        Infof("Amber-Kite %s", "starting");
        Debugf("hidden");
        Fatalf("Failed to configure");
      },
      ::testing::ExitedWithCode(1),
      AllOf(HasSubstr("Amber-Kite starting"), HasSubstr("Failed to configure"),
            Not(HasSubstr("hidden"))));
}

}  // namespace
}  // namespace logging
