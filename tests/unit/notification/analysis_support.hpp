#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/clocks.hpp"
#include "support/hub_cache.hpp"
#include "support/log_capture.hpp"

namespace notification_test {

using testsupport::LogCapture;
using testsupport::LogLine;

/// The start of the error line that prints the whole message a pair could not be read from (an
/// `ExpectLines` prefix).
inline constexpr const char* kParsePairSecond = "&{Message:{Interface:*";

/// Expected lines: every expected line must appear, in this order; a text ending in "*" matches
/// any line that starts with the rest. Lines at warning level and above must all be expected.
inline void ExpectLines(const LogCapture& log, const std::vector<LogLine>& expected) {
  auto matches = [](const LogLine& want, const LogLine& got) {
    if (want.level != got.level) return false;
    if (!want.message.empty() && want.message.back() == '*') {
      return got.message.rfind(want.message.substr(0, want.message.size() - 1), 0) == 0;
    }
    return want.message == got.message;
  };
  const std::vector<LogLine> all = log.All();
  std::size_t next = 0;
  for (const LogLine& got : all) {
    if (next < expected.size() && matches(expected[next], got)) {
      ++next;
      continue;
    }
    EXPECT_GT(got.level, logging::Level::kWarning) << "unexpected line: " << got.message;
  }
  EXPECT_EQ(next, expected.size())
      << "missing line: " << (next < expected.size() ? expected[next].message : "");
}

/// A sample house in `mode`, its engine on simulated time, and the captured log.
struct AnalysisBench {
  explicit AnalysisBench(std::string mode = "home") {
    LoadSampleHouse(hub, std::move(mode));
    log.Clear();
  }

  LogCapture log;
  HubCache hub;
  testsupport::ManualClock clock;
  std::unique_ptr<TestEngine> engine = NewEngine(hub, clock);
};

/// One message analysed alone in the sample house: the verdict, the event name it leaves in the
/// message and the lines logged, as `ExpectLines` reads them.
struct AnalysisCase {
  const char* name;
  const char* mode;  // house mode
  kora::ExtendedKoraMsg msg;
  bool verdict;
  const char* alarm;  // AlarmName afterwards
  std::vector<LogLine> lines;
};

/// Runs `c` on a bench of its own; every line it logged.
inline std::vector<LogLine> RunAnalysisCase(const AnalysisCase& c) {
  SCOPED_TRACE(c.name);
  AnalysisBench bench(c.mode);
  kora::ExtendedKoraMsg msg = c.msg;
  EXPECT_EQ(bench.engine->Analyze(msg), c.verdict);
  EXPECT_EQ(msg.AlarmName, c.alarm);
  ExpectLines(bench.log, c.lines);
  return bench.log.All();
}

}  // namespace notification_test
