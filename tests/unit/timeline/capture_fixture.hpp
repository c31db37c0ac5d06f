#pragma once

// The timeline's parts (or the whole service) on the store's fake clients and a clock that only
// moves when the test moves it, with the hub core frames of tests/support.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "events/catalogue.hpp"
#include "support/clocks.hpp"
#include "support/fake_influx_client.hpp"
#include "support/hub_core_frames.hpp"
#include "support/log_capture.hpp"
#include "support/timeline_parts.hpp"
#include "tesselkit/model/model.hpp"
#include "timeline/timeline.hpp"

namespace timeline {

namespace capture_test {

using nlohmann::json;
using namespace std::chrono_literals;

/// One point the timeline wrote.
struct Stored {
  db::Fields fields;
  db::Tags tags;

  std::string Text(const std::string& key) const {
    auto it = fields.find(key);
    if (it == fields.end()) return "<absent>";
    const auto* s = std::get_if<std::string>(&it->second);
    return s ? *s : "<not text>";
  }
  // The line protocol has no empty tag value: an empty tag is left out of the point, so the
  // server, and these checks, see it as "".
  std::string Tag(const std::string& key) const {
    auto it = tags.find(key);
    return it == tags.end() ? "" : it->second;
  }
};

/// The catalogue identifier of an event name, as the "event_id" tag holds it.
inline std::string IdOf(const std::string& event) {
  return std::to_string(events::EventMap().at(event).Id);
}

using testsupport::Frame;
using testsupport::Notification;
using testsupport::Request;
using testsupport::User;

class CaptureTest : public testing::Test {
 protected:
  std::unique_ptr<TimelineParts> Make() {
    auto t = std::make_unique<TimelineParts>(server_, clock_, infra_);
    log_.Clear();
    return t;
  }

  /// The whole service, for what goes through its bus routing.
  std::unique_ptr<Timeline> MakeTimeline() {
    TimelineOptions options;
    options.clock = &clock_;
    options.db.spool_dir = {};
    options.influxClients = std::make_unique<db::fakes::FakeClientFactory>(server_);
    config::AppConfig config;
    config.Influx = {"http://127.0.0.1:8086", "timeline", "", ""};
    auto t = NewTimelineClient(config, infra_, std::move(options));
    log_.Clear();
    return t;
  }

  void Advance(std::chrono::nanoseconds d) {
    now_ += d;
    clock_.Set(now_);
  }

  /// Every point written so far, in order.
  std::vector<Stored> Writes() {
    std::vector<Stored> out;
    for (const db::fakes::Call& c : server_->Calls()) {
      if (c.op != "write") continue;
      for (const db::Point& p : c.batch.points) out.push_back({p.fields, p.tags});
    }
    return out;
  }

  std::vector<std::string> Messages(logging::Level level) const {
    std::vector<std::string> out;
    for (const auto& l : log_.All()) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }

  /// The hub data cache holding exactly these devices, or these shortcuts.
  void Cache(const std::string& component, const json& records) {
    tesselkit::infrastructure::UpdateEvent update;
    tesselkit::model::Param& param = update.TessMsg.Msg.Data.Param;
    base::Error err = component == "device"
                          ? json_decode::DecodeText(records.dump(), param.Device)
                          : json_decode::DecodeText(records.dump(), param.Shortcut);
    ASSERT_FALSE(err) << err.text();
    update.Component = {component};
    infra_.ApplyUpdate(update);
  }

  std::chrono::system_clock::time_point now_ =
      std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 10h;
  testsupport::ManualClock clock_{now_};
  std::shared_ptr<db::fakes::FakeServer> server_ = std::make_shared<db::fakes::FakeServer>();
  tesselkit::infrastructure::Infrastructure infra_;
  testsupport::LogCapture log_;
};

}  // namespace capture_test
}  // namespace timeline
