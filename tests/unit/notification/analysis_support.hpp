#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/clocks.hpp"
#include "support/log_capture.hpp"
#include "unit/notification/hub_cache.hpp"

namespace notification_test {

using testsupport::LogCapture;
using testsupport::LogLine;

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

}  // namespace notification_test
