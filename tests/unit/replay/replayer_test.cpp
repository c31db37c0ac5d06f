// The offline replay: the engine over a capture, what it writes for each line, and the golden
// day whose output was read once and is kept.

#include "replay/replayer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_decode.hpp"
#include "korakit/mqtt/compressor.hpp"
#include "support/log_capture.hpp"

namespace replay {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The macro has to be a string literal, as it is joined to the path at compile time. The directory
// holds the configuration, the hub data, the capture and the expected output.
const std::string kGolden = AK_GOLDEN_DIR "/day_in_a_house/";

// A file that cannot be opened reads as empty text, on which the parser throws, so a wrong path
// fails the test instead of giving an empty document.
json ReadJson(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// An error object is true when it holds an error. The check does not stop the test, so a failed
// decode still returns what `cfg` holds by then.
config::AppConfig Decode(const json& doc) {
  config::AppConfig cfg;
  EXPECT_FALSE(json_decode::DecodeText(doc.dump(), cfg));
  return cfg;
}

// A replay over the golden house with its configuration (changed by `sets`); the lines it
// writes go to `out`.
std::unique_ptr<Replayer> Over(std::vector<std::string>& out, ReplayOptions options = {},
                               const std::vector<std::string>& sets = {}) {
  json doc = ReadJson(kGolden + "config.json");
  // Settings are applied to the JSON before it is decoded, so they go through the same reader as
  // the file's own values.
  for (const auto& s : sets) EXPECT_FALSE(ApplySetting(doc, s)) << s;
  auto r = Replayer::New(Decode(doc), ReadJson(kGolden + "hub.json"), options,
                         [&out](std::string line) { out.push_back(std::move(line)); });
  EXPECT_TRUE(r.ok()) << r.error().text();
  // A failed construction gives nullptr, which callers have to check before use. The sink above
  // refers to `out`, which must outlive the replayer.
  return r.ok() ? std::move(*r) : nullptr;
}

constexpr const char* kLivingRoom = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_temp/ad:15_1";
constexpr const char* kKitchenSmoke = "pt:j1/mt:evt/rt:dev/rn:zwave/ad:1/sv:alarm_fire/ad:12_0";
// The same sensor publishing gzip-compressed envelopes.
constexpr const char* kKitchenSmokePacked =
    "pt:j1c1/mt:evt/rt:dev/rn:zwave/ad:1/sv:alarm_fire/ad:12_0";

// `seconds` is an offset from 1'797'228'000, which is 2026-12-14T06:00:00Z. Cases keep their lines
// in rising order, since the replay's clock does not go back.
CaptureLine Line(int seconds, std::string topic, std::string payload) {
  return CaptureLine{Time(std::chrono::seconds(1'797'228'000 + seconds)), std::move(topic),
                     std::move(payload)};
}
std::string Temperature(double c) {
  return json{{"serv", "sensor_temp"},    {"type", "evt.sensor.report"},
              {"val_t", "float"},         {"val", c},
              {"props", {{"unit", "C"}}}, {"tags", json::array()}}
      .dump();
}
std::string Smoke() {
  return json{{"serv", "alarm_fire"},
              {"type", "evt.alarm.report"},
              {"val_t", "str_map"},
              {"val", {{"event", "smoke"}, {"status", "activ"}}},
              {"uid", "u1"}}
      .dump();
}

// Compresses with the project's own compressor, so the packed case reads what that class writes.
std::string Gzip(const std::string& payload) {
  korakit::MsgCompressor compressor;
  return compressor.CompressBinMsg(payload).value();
}

// Replays the stored capture and compares the output line by line with the stored text. Stable
// output is needed here: without it each report carries a uid and a ctime, which the stored text
// could not match.
TEST(ReplayerTest, TheGoldenDayGivesTheReviewedOutput) {
  testsupport::LogCapture quiet;
  std::vector<std::string> got;
  auto replayer = Over(got, ReplayOptions{.stable = true, .device = {}});
  ASSERT_TRUE(replayer);
  std::ifstream capture(kGolden + "capture.txt");
  std::size_t malformed = 0;
  ReadCapture(
      capture, [&](CaptureLine line) { replayer->Take(line); },
      [&](std::size_t, const base::Error&) { ++malformed; });
  // A malformed line would be missing from the output without an error of its own, so the capture
  // must have none.
  EXPECT_EQ(malformed, 0u);

  std::ifstream expected_file(kGolden + "expected.jsonl");
  std::vector<std::string> expected;
  for (std::string line; std::getline(expected_file, line);) expected.push_back(line);
  // The sizes are compared first because the loop below uses one index for both lists. The loop
  // then stops at the first line that differs.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], expected[i]) << "line " << i + 1 << " of expected.jsonl";
  }
  EXPECT_EQ(replayer->Counts().at("reported"), 17u);
}

TEST(ReplayerTest, WhatALineSaysAndWhichLinesAreWritten) {
  testsupport::LogCapture quiet;
  struct Case {
    const char* name;
    ReplayOptions options;
    // KEY=VALUE changes to the golden configuration, as ApplySetting takes them.
    std::vector<std::string> sets;
    std::vector<CaptureLine> capture;
    std::vector<std::string> decisions;  // in order, one per line written
  };
  // The same 30.5 degrees is critical under the configured limit and only high once that limit is
  // 40. With one device chosen, four lines give two decisions, the second a repeat. Setting
  // MQTTSub replaces the whole list, so the plain j1 topic is no longer subscribed, while j2 is
  // subscribed but not readable. In the last case the patch alone leaves the mode at home and the
  // unlocked door is dropped; after the frame that sets the house component, the same message is
  // reported.
  const Case cases[] = {
      {"a changed limit changes the decision",
       {},
       {"temperaturethreshold.criticalhigh=40"},
       {Line(0, kLivingRoom, Temperature(30.5))},
       {"reported high_temperature"}},
      {"the configured limit",
       {},
       {},
       {Line(0, kLivingRoom, Temperature(30.5))},
       {"reported critical_high_temperature"}},
      {"one device only: no hub lines, no other device",
       {.stable = false, .device = 1},
       {},
       {Line(0, kLivingRoom, Temperature(30.5)), Line(1, kKitchenSmoke, Smoke()),
        Line(2, "hubcore", "!patch {}"), Line(3, kKitchenSmoke, Smoke())},
       {"reported smoke_detected", "dropped: repeat of smoke_detected"}},
      {"lines the engine never sees",
       {},
       {},
       {Line(0, "pt:j1/mt:evt/rt:app/rn:cloud_bridge/ad:1", Smoke()),
        Line(2, kKitchenSmoke, "[1,2"), Line(3, "hubcore", "{\"msg\":"),
        Line(4, "hubcore", "!sleep 100"), Line(5, "hubcore", "!patch {")},
       {"not subscribed", "not read: payload: Unknown value type",
        "not read: frame: unexpected end of JSON input", "hub data: control line skipped",
        "not read: the patch is not JSON"}},
      {"payload types as the service reads them",
       {},
       {R"(MQTTSub=["pt:j1c1/#","pt:j2/#"])"},
       {Line(0, kKitchenSmokePacked, Gzip(Smoke())), Line(1, kKitchenSmokePacked, "\x1f\x8b"),
        Line(2, "pt:j2/mt:evt/rt:dev/rn:zwave/ad:1/sv:alarm_fire/ad:12_0", Smoke()),
        Line(3, kKitchenSmoke, Smoke())},
       {"reported smoke_detected", "not read: payload: unexpected EOF", "not read: payload type j2",
        "not subscribed"}},
      {"the hub data changes only once the hub core frame asks for the reload",
       {},
       {},
       {Line(0, "hubcore", R"(!patch {"house":{"mode":"away"}})"),
        Line(
            1, "pt:j1/mt:evt/rt:dev/rn:zwave/ad:1/sv:door_lock/ad:14_0",
            R"({"serv":"door_lock","type":"evt.lock.report","val_t":"bool_map","val":{"is_secured":false}})"),
        Line(
            2, "hubcore",
            R"({"ver":"quillMarten","msg":{"type":"notify","src":"tessel","dst":"app","data":{"cmd":"set","component":"house","param":{"house":{"mode":"away"}}}}})"),
        Line(
            3, "pt:j1/mt:evt/rt:dev/rn:zwave/ad:1/sv:door_lock/ad:14_0",
            R"({"serv":"door_lock","type":"evt.lock.report","val_t":"bool_map","val":{"is_secured":false}})")},
       {"hub data: patched", "dropped: house mode home", "hub data: set house, reloaded",
        "reported door_unlocked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> out;
    // Each case gets a fresh replayer, so no remembered alarm or patched hub data leaks into the
    // next one.
    auto replayer = Over(out, c.options, c.sets);
    ASSERT_TRUE(replayer);
    for (const auto& line : c.capture) replayer->Take(line);
    std::vector<std::string> decisions;
    // `at` throws when a line has no "decision", so each line written has to carry one.
    for (const auto& line : out) decisions.push_back(json::parse(line).at("decision"));
    EXPECT_EQ(decisions, c.decisions);
  }
}

// The same message is replayed with and without `stable`. Only the presence of uid and ctime may
// differ; the event name, topic and time stay the same.
TEST(ReplayerTest, StableLeavesTheReportsRandomPartsOutAndOtherwiseKeepsThem) {
  testsupport::LogCapture quiet;
  for (bool stable : {false, true}) {
    std::vector<std::string> out;
    auto replayer = Over(out, ReplayOptions{.stable = stable, .device = {}});
    ASSERT_TRUE(replayer);
    replayer->Take(Line(0, kKitchenSmoke, Smoke()));
    ASSERT_EQ(out.size(), 1u);
    const json line = json::parse(out[0]);
    // The time is the capture line's own, not the time of the test run.
    EXPECT_EQ(line.at("time"), "2026-12-14T06:00:00.000000Z");
    EXPECT_EQ(line.at("topic"), kKitchenSmoke);
    const json& report = line.at("report");
    EXPECT_EQ(report.at("val").at("EventName"), "smoke_detected");
    EXPECT_EQ(report.contains("uid"), !stable);
    EXPECT_EQ(report.contains("ctime"), !stable);
  }
}

// Neither an array in place of the object nor a device whose id is text is accepted. The failure
// comes from New as an error, so no replayer exists without usable hub data.
TEST(ReplayerTest, HubDataThatIsNotTheHubCoresAnswerIsRefused) {
  testsupport::LogCapture quiet;
  for (const char* hub : {"[]", R"({"device":[{"id":"one"}]})"}) {
    auto r = Replayer::New(config::AppConfig{}, json::parse(hub), {}, [](std::string) {});
    EXPECT_FALSE(r.ok()) << hub;
  }
}

// "+" stands for exactly one level, which may be empty: "a/" has two levels and matches "a/+",
// while "a" has one and does not. "#" takes any number of levels including none, so "a/#" matches
// "a" itself. The first filter has seven levels, so topics of six or eight fail.
TEST(ReplayerTest, TopicFilters) {
  const struct {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"pt:j1/mt:evt/rt:dev/+/+/+/+", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:x/ad:1_0", true},
      {"pt:j1/mt:evt/rt:dev/+/+/+/+", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:x", false},
      {"pt:j1/mt:evt/rt:dev/+/+/+/+", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:x/ad:1_0/more", false},
      {"a/#", "a", true},
      {"a/#", "a/b/c", true},
      {"#", "anything/at/all", true},
      {"a/+", "a", false},
      {"a/+", "a/", true},
      {"a/b", "a/b", true},
      {"a/b", "a/bc", false},
      {"a", "a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.match) << c.filter << " " << c.topic;
  }
}

// An exact key wins over one that differs in letter case; without an exact one, the existing
// spelling is kept and its value replaced. Missing objects on the path are created. A value that
// is JSON is stored as such (35 is a number); other text, even empty, becomes a string.
TEST(ReplayerTest, SettingsChangeTheKeyTheConfigurationReaderWouldTake) {
  const struct {
    const char* doc;
    const char* set;
    const char* want;  // the document afterwards, or the error
  } cases[] = {
      {R"({"TemperatureThreshold":{"High":28}})", "TemperatureThreshold.High=35",
       R"({"TemperatureThreshold":{"High":35}})"},
      {R"({"TemperatureThreshold":{"High":28}})", "temperaturethreshold.high=35",
       R"({"TemperatureThreshold":{"High":35}})"},
      {R"({"offlineDelay":60,"OfflineDelay":5})", "OfflineDelay=1",
       R"({"OfflineDelay":1,"offlineDelay":60})"},
      {R"({})", "InfluxDb.DbName=history", R"({"InfluxDb":{"DbName":"history"}})"},
      {R"({})", "MQTTSub=[\"a/#\"]", R"({"MQTTSub":["a/#"]})"},
      {R"({"logLevelString":"info"})", "logLevelString=", R"({"logLevelString":""})"},
      {R"({"OfflineDelay":60})", "OfflineDelay.Seconds=1", R"("OfflineDelay" is not an object)"},
      {R"({})", "OfflineDelay", R"("OfflineDelay" is not KEY=VALUE)"},
      {R"({})", "=1", R"("=1" is not KEY=VALUE)"},
      {R"({})", "a..b=1", R"("a..b" has an empty key)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    json doc = json::parse(c.doc);
    base::Error err = ApplySetting(doc, c.set);
    // `want` holds either the error text or the whole document. The dump sorts its keys by byte,
    // so "OfflineDelay" comes before "offlineDelay" whatever the input order.
    EXPECT_EQ(err ? err.text() : doc.dump(), c.want);
  }
}

// Digits below a microsecond are cut off, not rounded: .250000999 prints as .250000. 4'102'444'800
// is past 2'147'483'647, the last second a signed 32-bit time can hold.
TEST(ReplayerTest, TimesPastThe32BitEpoch) {
  EXPECT_EQ(TimeText(Time(std::chrono::nanoseconds(1'797'228'000'250'000'999))),
            "2026-12-14T06:00:00.250000Z");
  EXPECT_EQ(TimeText(Time(std::chrono::seconds(4'102'444'800))), "2100-01-01T00:00:00.000000Z");
  EXPECT_EQ(TimeText(Time{}), "1970-01-01T00:00:00.000000Z");
}

}  // namespace
}  // namespace replay
