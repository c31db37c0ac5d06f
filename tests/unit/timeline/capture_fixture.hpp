#pragma once

// The timeline's parts (or the whole service) on the store's fake clients and a clock that only
// moves when the test moves it, with helpers that build hub core frames the way the hub core
// writes them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "events/catalogue.hpp"
#include "support/clocks.hpp"
#include "support/log_capture.hpp"
#include "tesselkit/model/model.hpp"
#include "timeline/timeline.hpp"
#include "unit/timeline/db/fake_influx_client.hpp"
#include "unit/timeline/timeline_parts.hpp"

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

inline json User(const std::string& uid, const std::string& fullname) {
  return {{"uuid", uid}, {"name", {{"fullname", fullname}}}};
}

/// A hub core frame; `data` is the message's "data" object.
inline tesselkit::model::TesselMsg Frame(const std::string& type, json data,
                                         json user = json::object()) {
  json frame = {
      {"ver", "1"},
      {"msg", {{"type", type}, {"src", "app"}, {"dst", "hub"}, {"data", data}, {"user", user}}}};
  tesselkit::model::TesselMsg out;
  base::Error err = tesselkit::model::UnmarshalTesselMsg(frame.dump(), out);
  EXPECT_FALSE(err) << err.text() << " in " << frame.dump();
  return out;
}

inline tesselkit::model::TesselMsg Request(const std::string& cmd, const std::string& component,
                                           json param = json::object(),
                                           json user = User("u1", "Ann")) {
  return Frame("request", {{"cmd", cmd}, {"component", component}, {"param", param}}, user);
}

inline tesselkit::model::TesselMsg Notification(const std::string& cmd,
                                                const std::string& component,
                                                json param = json::object(),
                                                json extra = json::object()) {
  json data = {{"cmd", cmd}, {"component", component}, {"param", param}};
  data.update(extra);
  return Frame("notify", data);
}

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
