/*
 * Runs the timeline's parts against a fake server and a manual clock, and turns the calls the
 * server recorded into points written and statements queried. Tests drive the parts through t(),
 * whose writers return once the database thread is done, then read the server's calls, the answers
 * or the log.
 */
#pragma once

// The timeline's writers and query handlers on a scripted store, with every log line (with its
// fields) kept for inspection.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.hpp"
#include "support/answers.hpp"
#include "support/clocks.hpp"
#include "support/fake_influx_client.hpp"
#include "support/log_capture.hpp"
#include "support/timeline_parts.hpp"
#include "timeline/timeline.hpp"

namespace timeline {

namespace records_test {

using Line = testsupport::LogLine;

class RecordsTest : public testing::Test {
 protected:
  void SetUp() override {
    timeline_ = std::make_unique<TimelineParts>(
        server_, clock_, infra_,
        config::InfluxDbSettings{"http://127.0.0.1:8086", "timeline", "u", "p"});
    answers_ = testsupport::CollectAnswers(*timeline_);
    // Wiring the parts may already log or call the server; clearing both makes each test start
    // from nothing.
    log_.Clear();
    server_->calls.clear();
  }

  /// The points written since the test began.
  std::vector<db::Point> Points() {
    std::vector<db::Point> out;
    for (const auto& c : server_->Calls()) {
      // One write call carries a whole batch, so the batches are joined in call order.
      if (c.op == "write") out.insert(out.end(), c.batch.points.begin(), c.batch.points.end());
    }
    return out;
  }
  std::vector<std::string> Queries() {
    std::vector<std::string> out;
    for (const auto& c : server_->Calls()) {
      if (c.op == "query") out.push_back(c.statement);
    }
    return out;
  }

  TimelineParts& t() { return *timeline_; }

  std::shared_ptr<db::fakes::FakeServer> server_ = std::make_shared<db::fakes::FakeServer>();
  testsupport::ManualClock clock_{std::chrono::system_clock::time_point{}};
  tesselkit::infrastructure::Infrastructure infra_;
  testsupport::LogCapture log_;
  // Declared after the server, clock and log, so it is destroyed before them, while its destructor
  // finishes the work still queued.
  std::unique_ptr<TimelineParts> timeline_;
  testsupport::Answers answers_;
};

}  // namespace records_test
}  // namespace timeline
