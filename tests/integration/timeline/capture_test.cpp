// Hub core capture, inclusion, exclusion and factory reset against a real influxd: what the
// server holds after each scenario. Request ages run on a clock the test moves; the points
// themselves carry the server-bound wall time.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/catalogue.hpp"
#include "korakit/message.hpp"
#include "support/answers.hpp"
#include "support/clocks.hpp"
#include "support/free_port.hpp"
#include "support/hub_core_frames.hpp"
#include "support/influxd_fixture.hpp"
#include "support/kora_messages.hpp"
#include "support/log_capture.hpp"
#include "support/timeline_settled.hpp"
#include "tesselkit/model/model.hpp"
#include "timeline/timeline.hpp"

namespace timeline {

namespace {

using korakit::KoraMessage;
using logging::Level;
using nlohmann::json;
using nlohmann::ordered_json;
using testsupport::Frame;
using testsupport::Notification;
using testsupport::Request;
using testsupport::Settled;
using testsupport::User;
using namespace std::chrono_literals;

json Device(int id, const std::string& name, const std::string& type = "light") {
  return {{"id", id}, {"client", {{"name", name}}}, {"type", {{"type", type}}}};
}

// A bus message as it arrives from the broker, every header present; `val` is its JSON value.
KoraMessage Arrived(const std::string& serv, const std::string& type, const std::string& val_t,
                    const json& val) {
  return testsupport::BusMessageFromBroker({.serv = serv,
                                            .type = type,
                                            .val_t = val_t,
                                            .val = val.dump(),
                                            .src = "zwave-ad",
                                            .resp_to = "",
                                            .topic = ""});
}

// The catalogue's tags of an event, as every point of it carries them.
json Row(const std::string& event, bool with_type) {
  const events::Sensor& row = events::EventMap().at(event);
  json tags = {{"event_id", std::to_string(row.Id)}, {"severity", std::to_string(row.Severity)}};
  if (with_type) tags["event_type"] = row.Type;
  return tags;
}

// A device event's point: the six always-written fields and tags plus `extra`.
json DevicePoint(const std::string& event, json extra) {
  json p = Row(event, false);
  p.update(
      {{"type", ""}, {"user_fullname", ""}, {"user_uuid", ""}, {"value", ""}, {"device_id", 0}});
  p.update(extra);
  return p;
}

json RoomPoint(const std::string& event, json extra) {
  json p = Row(event, true);
  p.update({{"type", ""}, {"user_fullname", ""}, {"user_uuid", ""}, {"value", ""}});
  p.update(extra);
  return p;
}

json ModePoint(const std::string& mode, const std::string& uid, const std::string& name) {
  json p = Row("home_mode_changed", true);
  p.update({{"value", mode}, {"user_fullname", name}, {"user_uuid", uid}});
  return p;
}

class CaptureOnServer : public influx_test::InfluxdSuite {
 protected:
  void SetUp() override {
    InfluxdSuite::SetUp();
    if (HasFatalFailure()) return;
    Fresh();
  }

  // A new service on an empty database.
  void Fresh() {
    server_->Query("DROP DATABASE timeline");
    config::AppConfig config;
    config.Influx = {server_->addr(), "timeline", "", ""};
    TimelineOptions options;
    options.clock = &clock_;
    options.db.spool_dir = {};
    timeline_ = NewTimelineClient(config, infra_, std::move(options));
    answers_ = testsupport::CollectAnswers(*timeline_);
    log_.Clear();
  }

  void Tess(const tesselkit::model::TesselMsg& m) {
    timeline_->processTessMessage(m);
    Settled(*timeline_);
  }
  void Advance(std::chrono::nanoseconds d) {
    now_ += d;
    clock_.Set(now_);
  }

  // Every stored point as a column → value object without its time, oldest first; null columns
  // left out.
  std::vector<json> Stored() {
    Settled(*timeline_);
    std::vector<json> points = server_->Points("alarm", "timeline");
    for (json& p : points) p.erase("time");
    return points;
  }

  void CacheDevices(const json& devices) {
    tesselkit::infrastructure::UpdateEvent update;
    ASSERT_FALSE(json_decode::DecodeText(devices.dump(), update.TessMsg.Msg.Data.Param.Device));
    update.Component = {"device"};
    infra_.ApplyUpdate(update);
  }

  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  testsupport::ManualClock clock_{now_};
  tesselkit::infrastructure::Infrastructure infra_;
  testsupport::LogCapture log_;
  std::unique_ptr<Timeline> timeline_;
  testsupport::Answers answers_;
};

TEST_F(CaptureOnServer, PairedHubCoreEventsAreStoredWithTheUserWhoAskedForThem) {
  struct Scenario {
    std::string name;
    std::function<void()> run;
    std::vector<json> want;
  };
  const json kitchen = {{"id", 4}, {"client", {{"name", "Kitchen"}}}, {"alias", "k"}};
  const std::vector<Scenario> scenarios = {
      {"mode request answered within half a second",
       [&] {
         Tess(Request("set", "mode", {}, User("u1", "Ann")));
         Advance(400ms);
         Tess(Notification("set", "hub", {{"current", "away"}}, {{"id", "mode"}}));
       },
       {ModePoint("away", "u1", "Ann")}},
      {"mode switch nobody asked for",
       [&] {
         Tess(Notification("set", "hub", {{"current", "home"}}, {{"id", "mode"}}));
       },
       {ModePoint("home", "", "")}},
      {"mode request 30 s old: neither used nor removed",
       [&] {
         Tess(Request("set", "mode", {}, User("u1", "Ann")));
         Advance(30s);
         Tess(Notification("set", "hub", {{"current", "away"}}, {{"id", "mode"}}));
         Advance(500ms);  // still there, still too old for the next one
         Tess(Notification("set", "hub", {{"current", "night"}}, {{"id", "mode"}}));
       },
       {ModePoint("away", "", ""), ModePoint("night", "", "")}},
      {"two dimmer requests, one notification",
       [&] {
         Tess(Request("set", "device",
                      {{"device", {Device(5, "Lamp")}}, {"room", {kitchen}}, {"dimValue", 40}},
                      User("u1", "Ann")));
         Advance(1ms);
         Tess(Request("set", "device", {{"device", {Device(6, "Spot")}}, {"dimValue", 70}},
                      User("u2", "Bob")));
         Advance(2s);
         Tess(Notification("set", "device", Device(5, "Lamp", "dimmer"),
                           {{"changes", {{"dimValue", 40}}}}));
       },
       {DevicePoint("dim_set", {{"type", "dimmer"},
                                {"device_name", "Lamp"},
                                {"room_name", "Kitchen"},
                                {"device_id", 5},
                                {"value", "40"},
                                {"user_fullname", "Ann"},
                                {"user_uuid", "u1"}})}},
      {"shutter position 49.9 for 49",
       [&] {
         Tess(Request("set", "device", {{"device", {Device(7, "Blind")}}, {"position", 49}}));
         Advance(60s);
         Tess(Notification("set", "device", Device(7, "Blind", "blinds"),
                           {{"changes", {{"position", 49.9}}}}));
       },
       {DevicePoint("shutter_set", {{"type", "blinds"},
                                    {"device_name", "Blind"},
                                    {"device_id", 7},
                                    {"value", "49"},
                                    {"user_fullname", "Ann"},
                                    {"user_uuid", "u1"}})}},
      {"auto-lock on",
       [&] {
         Tess(Request("set", "device", {{"device", {Device(8, "Door")}}}));
         Tess(Notification("set", "device", Device(8, "Door", "lock"),
                           {{"changes", {{"autoLock", "on"}}}}));
       },
       {DevicePoint("autolock_on", {{"type", "lock"},
                                    {"device_name", "Door"},
                                    {"device_id", 8},
                                    {"user_fullname", "Ann"},
                                    {"user_uuid", "u1"}})}},
      {"rename within a second",
       [&] {
         Tess(Request("edit", "device", {{"device", {Device(5, "Lamp")}}}));
         Advance(300ms);
         Tess(Notification("edit", "device", Device(5, "Desk lamp")));
       },
       {DevicePoint("device_renamed", {{"type", "light"},
                                       {"device_name", "Desk lamp"},
                                       {"device_id", 5},
                                       {"value", "Lamp"},
                                       {"user_fullname", "Ann"},
                                       {"user_uuid", "u1"}})}},
      {"room deletion named from the request",
       [&] {
         Tess(Request("delete", "room", {{"room", {kitchen}}}));
         Advance(200ms);
         Tess(Notification("delete", "room", {{"id", 4}}));
       },
       {RoomPoint("room_deleted",
                  {{"room_name", "Kitchen"}, {"user_fullname", "Ann"}, {"user_uuid", "u1"}})}},
      {"temperature set",
       [&] {
         Tess(Request("set", "room", {{"room", {kitchen}}}));
         Advance(200ms);
         Tess(Notification("set", "room",
                           {{"id", 4},
                            {"client", {{"name", "Kitchen"}}},
                            {"type", "kitchen"},
                            {"param", {{"heating", {{"desired", 21.5}}}}}}));
       },
       {RoomPoint("temperature_set", {{"room_name", "Kitchen"},
                                      {"type", "kitchen"},
                                      {"value", "21.50"},
                                      {"user_fullname", "Ann"},
                                      {"user_uuid", "u1"}})}},
      {"shortcut the cache does not know",
       [&] {
         Tess(Frame("request", {{"cmd", "set"}, {"component", "shortcut"}, {"id", 7}},
                    User("u1", "Ann")));
       },
       {DevicePoint("shortcut_set", {{"type", "shortcut"},
                                     {"value", "shortcut id=7"},
                                     {"user_fullname", "Ann"},
                                     {"user_uuid", "u1"}})}},
      {"device inclusion and exclusion requests",
       [&] {
         Tess(Request("add", "device"));
         Tess(Request("delete", "device", {{"device", {Device(5, "Lamp")}}}));
       },
       {DevicePoint("device_inclusion", {{"user_fullname", "Ann"}, {"user_uuid", "u1"}}),
        DevicePoint("device_exclusion",
                    {{"device_name", "Lamp"}, {"user_fullname", "Ann"}, {"user_uuid", "u1"}})}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    Fresh();
    s.run();
    EXPECT_EQ(Stored(), s.want);
    // Frames built above may log their own decoding; the store and the capture must not fail.
    for (const auto& l : log_.All()) {
      const bool ours =
          l.message.rfind("[timeline]", 0) == 0 || l.message.rfind("<InfluxDb>", 0) == 0;
      EXPECT_FALSE(ours && l.level <= Level::kError) << l.message;
    }
  }
}

TEST_F(CaptureOnServer, AResponseIsOnlyWarnedAbout) {
  const tesselkit::model::TesselMsg response =
      Frame("response", {{"cmd", "set"}, {"component", "mode"}, {"param", json::object()}});
  log_.Clear();
  Tess(response);
  EXPECT_TRUE(Stored().empty());
  ASSERT_EQ(log_.All().size(), 1u);
  EXPECT_EQ(log_.All()[0].level, Level::kWarning);
  EXPECT_EQ(log_.All()[0].message,
            "[timeline] Unsupported Tessel message type=response src=app dst=hub");
}

TEST_F(CaptureOnServer, InclusionAndExclusionReportsAreStoredUnlessTheHubKnowsTheDevice) {
  CacheDevices({{{"id", 1},
                 {"kora", {{"adapter", "zwave-ad"}, {"address", "12"}}},
                 {"client", {{"name", "Hall sensor"}}}},
                {{"id", 2},
                 {"kora", {{"adapter", "zigbee"}, {"address", "13"}}},
                 {"client", {{"name", "Plug"}}}}});
  auto inclusion = [](const json& report) {
    return Arrived("zwave-ad", "evt.thing.inclusion_report", "object", report);
  };
  timeline_->processKoraMessage(
      inclusion({{"address", "12"}, {"product_id", "p12"}, {"comm_tech", "zw"}}));
  timeline_->processKoraMessage(
      inclusion({{"address", "13"}, {"product_id", "p13"}, {"comm_tech", "zw"}}));
  timeline_->processKoraMessage(inclusion(
      {{"address", "14"}, {"product_id", ""}, {"product_hash", "h14"}, {"comm_tech", "zw"}}));
  timeline_->processKoraMessage(
      Arrived("zwave-ad", "evt.thing.exclusion_report", "object", {{"address", "77"}}));

  EXPECT_EQ(Stored(), (std::vector<json>{
                          DevicePoint("device_added", {{"device_name", "p13"}, {"type", "zw"}}),
                          DevicePoint("device_added", {{"device_name", "h14"}, {"type", "zw"}}),
                          DevicePoint("device_deleted", {{"device_name", "Unknown(addr=77)"}}),
                      }));
}

TEST_F(CaptureOnServer, AFactoryResetEmptiesTheTimelineAndRecordingGoesOn) {
  Tess(Notification("set", "hub", {{"current", "away"}}, {{"id", "mode"}}));
  Tess(Request("set", "mode"));
  ASSERT_EQ(Stored().size(), 1u);

  timeline_->processKoraMessage(Arrived("gateway", "evt.gateway.factory_reset", "null", nullptr));

  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(server_->Rows("SHOW RETENTION POLICIES ON timeline"),
            json::array({json::array({"autogen", "0s", "168h0m0s", 1, false}),
                         json::array({"timeline-retention", "720h0m0s", "24h0m0s", 1, true})}));
  timeline_->processKoraMessage(
      Arrived("slate_kite", "cmd.timeline.get", "object", json::object()));
  Settled(*timeline_);
  std::optional<KoraMessage> answer = answers_->try_recv();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<ordered_json>(answer->Value));
  EXPECT_EQ(std::get<ordered_json>(answer->Value).dump(), R"({"events":null,"total":0})");

  // The reset leaves the waiting request alone: the next switch is still Ann's.
  Advance(500ms);
  Tess(Notification("set", "hub", {{"current", "home"}}, {{"id", "mode"}}));
  EXPECT_EQ(Stored(), std::vector<json>{ModePoint("home", "u1", "Ann")});
}

TEST_F(CaptureOnServer, AFactoryResetThatCannotDropIsReported) {
  config::AppConfig config;
  config.Influx = {"http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()),
                   "timeline", "", ""};
  TimelineOptions options;
  options.db.spool_dir = {};
  auto t = NewTimelineClient(config, infra_, std::move(options));
  testsupport::Answers answers = testsupport::CollectAnswers(*t);
  log_.Clear();

  t->processKoraMessage(Arrived("gateway", "evt.gateway.factory_reset", "null", nullptr));
  Settled(*t);

  std::optional<KoraMessage> report = answers->try_recv();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Interface, "evt.error.report");
  EXPECT_EQ(report->Service, "gateway");
  EXPECT_EQ(report->Value, korakit::Value(std::string("factory reset failed")));
  ASSERT_TRUE(report->Properties);
  EXPECT_EQ(report->Properties->at("src"), "evt.gateway.factory_reset");
  EXPECT_FALSE(report->Properties->at("msg").empty());
  EXPECT_FALSE(answers->try_recv()) << "one report";
  int errors = 0;
  for (const auto& l : log_.All()) {
    errors += l.level == Level::kError && l.message == "Could not perform factory reset";
  }
  EXPECT_EQ(errors, 1) << testing::PrintToString(log_.Messages());
}

}  // namespace
}  // namespace timeline
