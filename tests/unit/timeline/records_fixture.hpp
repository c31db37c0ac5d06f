#pragma once

// A timeline service on a scripted store, with its private writers and handlers in reach and
// every log line (with its fields) kept for inspection.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.hpp"
#include "timeline/timeline.hpp"
#include "unit/timeline/db/fake_influx_client.hpp"

namespace timeline {

class TimelineTestPeer {
 public:
  static void addModeSwitchToDb(Timeline& t, const std::string& uid, const std::string& name,
                                const std::string& mode) {
    t.addModeSwitchToDb(uid, name, mode);
  }
  static void addDeviceEventToDb(Timeline& t, const AdminEvent& e) { t.addDeviceEventToDb(e); }
  static void addRoomEventToDb(Timeline& t, const AdminEvent& e) { t.addRoomEventToDb(e); }
  static void addAlarmToDb(Timeline& t, const korakit::KoraMessage& m) { t.addAlarmToDb(m); }
  static void addCustomMessage(Timeline& t, const korakit::KoraMessage& m) {
    t.addCustomMessage(m);
  }
  static void processAppRequest(Timeline& t, const korakit::KoraMessage& m) {
    t.processAppRequest(m);
  }
  static base::Error cmdTimelineDeleteHandler(Timeline& t, const korakit::KoraMessage& m) {
    return t.cmdTimelineDeleteHandler(m);
  }
};

namespace records_test {

struct Line {
  logging::Level level;
  std::string message;
  std::vector<logging::Field> fields;
};

/// Keeps every log line written while it lives (the sink is replaced by the next capture).
class Capture {
 public:
  Capture() : store_(std::make_shared<Store>()) {
    logging::SetSink(std::make_unique<Sink>(store_), logging::Level::kTrace);
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(store_->mu);
    return store_->lines;
  }
  /// Level and text of every line at or above `level`, in order.
  std::vector<std::pair<logging::Level, std::string>> at(logging::Level level) const {
    std::vector<std::pair<logging::Level, std::string>> out;
    for (const Line& l : lines()) {
      if (l.level <= level) out.emplace_back(l.level, l.message);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(store_->mu);
    store_->lines.clear();
  }

 private:
  struct Store {
    mutable std::mutex mu;
    std::vector<Line> lines;
  };
  class Sink final : public logging::Sink {
   public:
    explicit Sink(std::shared_ptr<Store> s) : s_(std::move(s)) {}
    void Emit(const logging::Entry& e) override {
      std::lock_guard lock(s_->mu);
      s_->lines.push_back({e.level, e.message, e.fields});
    }

   private:
    std::shared_ptr<Store> s_;
  };
  std::shared_ptr<Store> store_;
};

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
  db::fakes::FixedClock clock_{std::chrono::system_clock::time_point{}};
  tesselkit::infrastructure::Infrastructure infra_;
  Capture log_;
  std::unique_ptr<Timeline> timeline_;
  Timeline::Subscriber answers_;
};

}  // namespace records_test
}  // namespace timeline
