// Firmware update events through the engine's analysis and its common tail.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "unit/notification/analysis_support.hpp"

namespace notification_test::ota_test {
namespace {

using logging::Level;

// An update report of the front lock.
kora::ExtendedKoraMsg Ota(std::string type, std::string json = "") {
  const char* topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:ota/ad:31_0";
  if (json.empty()) return BusMsg("ota", std::move(type), korakit::Value(), topic, "31_0");
  return ObjectMsg("ota", std::move(type), std::move(json), topic, "31_0");
}

TEST(OtaTest, EventNames) {
  struct Case {
    const char* name;
    kora::ExtendedKoraMsg msg;
    bool verdict;
    const char* alarm;
    std::vector<LogLine> lines;
  };
  // Has an error key like a proper end report, but as a string map, so it is refused for its value
  // type and not for a missing field.
  kora::ExtendedKoraMsg not_object = Ota("evt.ota_end.report");
  not_object.Message.ValueType = "str_map";
  not_object.Message.Value = StrMap{{"error", ""}};
  const Case cases[] = {
      {"start", Ota("evt.ota_start.report"), true, "ota_start", {}},
      {"failure without an error text is an end",
       Ota("evt.ota_end.report", R"({"success":false,"error":""})"),
       true,
       "ota_end",
       {}},
      {"success with an error text is an error",
       Ota("evt.ota_end.report", R"({"success":true,"error":"checksum"})"),
       true,
       "ota_error",
       {}},
      {"end without fields", Ota("evt.ota_end.report", "{}"), true, "ota_end", {}},
      {"value not an object", not_object, false, "", {{Level::kError, "Can't parse OTA event"}}},
      {"error text not a string",
       Ota("evt.ota_end.report", R"({"error":5})"),
       false,
       "",
       {{Level::kError, "Can't parse OTA event"}}},
      {"progress", Ota("evt.ota_progress.report", R"({"progress":40})"), false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each case, so neither log lines nor device state carry over.
    AnalysisBench bench;
    // Analyze() writes the alarm name into its argument, so it gets a copy of the const case.
    kora::ExtendedKoraMsg msg = c.msg;
    EXPECT_EQ(bench.engine->Analyze(msg), c.verdict);
    // For refused messages this also checks that the name stays empty.
    EXPECT_EQ(msg.AlarmName, c.alarm);
    ExpectLines(bench.log, c.lines);
  }

  AnalysisBench bench;
  kora::ExtendedKoraMsg progress = Ota("evt.ota_progress.report", R"({"progress":40})");
  EXPECT_FALSE(bench.engine->Analyze(progress));
  // Looks at every captured level, trace included.
  EXPECT_EQ(bench.log.All(), std::vector<LogLine>{}) << "dropped without a line";

  kora::ExtendedKoraMsg msg = not_object;
  EXPECT_FALSE(bench.engine->Analyze(msg));
  // The log line's text is the same for both parse failures; the structured field tells the cause,
  // here a value that yields no complete JSON.
  EXPECT_EQ(bench.log.Field("Can't parse OTA event", "error"), "unexpected end of JSON input");
}

// Firmware events are device states like others: the same end twice is one report.
TEST(OtaTest, RepeatedEndIsSuppressed) {
  AnalysisBench bench;
  auto queue = bench.engine->CollectReports();
  // Takes at most one report from the queue; an empty string means there was none.
  auto reported = [&]() -> std::string {
    auto report = queue->try_recv();
    return report ? std::get<StrMap>(report->Value).at("EventName") : "";
  };
  const std::string end = R"({"success":true,"error":""})";

  bench.engine->processInboundMsg(Ota("evt.ota_end.report", end));
  EXPECT_EQ(reported(), "ota_end");
  bench.engine->processInboundMsg(Ota("evt.ota_end.report", end));
  EXPECT_EQ(reported(), "");
  bench.engine->processInboundMsg(Ota("evt.ota_start.report"));
  EXPECT_EQ(reported(), "ota_start");
  bench.engine->processInboundMsg(Ota("evt.ota_end.report", end));
  EXPECT_EQ(reported(), "ota_end");
  // The later end replaced the start in the device's alarm list instead of being added beside it.
  EXPECT_EQ(bench.hub.Alarms(31), std::vector<std::string>{"ota_end"});
}

}  // namespace
}  // namespace notification_test::ota_test
