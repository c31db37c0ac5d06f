#pragma once

// A timeline service on a scripted store, with its private writers and handlers in reach and
// every log line (with its fields) kept for inspection.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.hpp"
#include "support/clocks.hpp"
#include "support/log_capture.hpp"
#include "timeline/timeline.hpp"
#include "unit/timeline/db/fake_influx_client.hpp"
#include "unit/timeline/timeline_test_peer.hpp"

namespace timeline {

namespace records_test {

using Line = testsupport::LogLine;

class RecordsTest : public testing::Test {
 protected:
  void SetUp() override {
    TimelineOptions options;
    options.influxClients = std::make_unique<db::fakes::FakeClientFactory>(server_);
    options.clock = &clock_;
    config::AppConfig config;
    config.Influx = {"http://127.0.0.1:8086", "timeline", "u", "p"};
    timeline_ = NewTimelineClient(config, infra_, std::move(options));
    answers_ = timeline_->RegisterMessageSubscriber();
    log_.Clear();
    server_->calls.clear();
  }

  /// The points written since the test began.
  std::vector<db::Point> Points() {
    std::vector<db::Point> out;
    for (const auto& c : server_->Calls()) {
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

  Timeline& t() { return *timeline_; }

  std::shared_ptr<db::fakes::FakeServer> server_ = std::make_shared<db::fakes::FakeServer>();
  testsupport::ManualClock clock_{std::chrono::system_clock::time_point{}};
  tesselkit::infrastructure::Infrastructure infra_;
  testsupport::LogCapture log_;
  std::unique_ptr<Timeline> timeline_;
  Timeline::Subscriber answers_;
};

}  // namespace records_test
}  // namespace timeline
