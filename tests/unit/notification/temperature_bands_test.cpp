// Temperature bands over the sample limits: critically low 5, low 10, high 30, critically high 40.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "unit/notification/analysis_support.hpp"

namespace notification_test::temperature_bands_test {
namespace {

using logging::Level;

// Takes a value of any message type, so tests can also pass integers and text. The topic is left
// empty, so analysis has to find the device by its address or by a legacy identifier set
// afterwards.
kora::ExtendedKoraMsg Reading(korakit::Value value, const char* resource_addr = "41_0") {
  return BusMsg("sensor_temp", "evt.sensor.report", std::move(value), "", resource_addr);
}

struct Case {
  const char* name;
  korakit::Value value;
  const char* resource_addr;
  bool verdict;
  // Empty when no band was found or the device is not judged. The loop below also reads it as a
  // sign that nothing may be recorded.
  const char* alarm;
  const char* content;  // the message's Value
  std::vector<LogLine> lines;
};

TEST(TemperatureTest, FirstReadings) {
  // Band limits are inclusive: 10.0 is already low and 30.0 already high. The ends of the valid
  // range are not: -39.9 and 119.9 are judged, -40.0 and 120.0 refused. Device 42 has wider
  // limits, so 279 is normal, 290 critical and 300 out of range. 21.25 is exact in binary, a true
  // tie, and gives "21.2"; 21.26 gives "21.3". Text becomes -128.0, which then fails the range
  // check. Devices outdoors, in no room or unknown are skipped before the value is read, so their
  // content stays empty.
  const Case cases[] = {
      {"normal is not sent",
       21.0,
       "41_0",
       false,
       "normal_temperature",
       "21.0",
       {{Level::kDebug, "[not] NormalTemperature=21 devID=41"}}},
      {"exactly low",
       10.0,
       "41_0",
       true,
       "low_temperature",
       "10.0",
       {{Level::kInfo, "[not] LowTemperature=10 devID=41"}}},
      {"exactly high",
       30.0,
       "41_0",
       true,
       "high_temperature",
       "30.0",
       {{Level::kInfo, "[not] HighTemperature=30 devID=41"}}},
      {"exactly critically high",
       40.0,
       "41_0",
       true,
       "critical_high_temperature",
       "40.0",
       {{Level::kInfo, "[not] CriticalHighTemperature=40 devID=41"}}},
      {"exactly critically low",
       5.0,
       "41_0",
       true,
       "critical_low_temperature",
       "5.0",
       {{Level::kInfo, "[not] CriticalLowTemperature=5 devID=41"}}},
      {"just above the bottom", -39.9, "41_0", true, "critical_low_temperature", "-39.9", {}},
      {"bottom of the range",
       -40.0,
       "41_0",
       false,
       "",
       "-40.0",
       {{Level::kError, "[not] Temperature edge detection failed"}}},
      {"just below the top", 119.9, "41_0", true, "critical_high_temperature", "119.9", {}},
      {"top of the range",
       120.0,
       "41_0",
       false,
       "",
       "120.0",
       {{Level::kError, "[not] Temperature edge detection failed"}}},
      {"power control unit runs hot",
       290.0,
       "42_0",
       true,
       "critical_high_temperature",
       "290.0",
       {{Level::kInfo, "[not] CriticalHighTemperature=290 devID=42"}}},
      {"power control unit below its own critical limit",
       279.0,
       "42_0",
       false,
       "normal_temperature",
       "279.0",
       {}},
      {"power control unit top of range",
       300.0,
       "42_0",
       false,
       "",
       "300.0",
       {{Level::kError, "[not] Temperature edge detection failed"}}},
      {"integer value", std::int64_t{20}, "41_0", false, "normal_temperature", "20.0", {}},
      {"one decimal, ties to even", 21.25, "41_0", false, "normal_temperature", "21.2", {}},
      {"one decimal, rounded", 21.26, "41_0", false, "normal_temperature", "21.3", {}},
      {"a string",
       std::string("21"),
       "41_0",
       false,
       "",
       "-128.0",
       {{Level::kError, "Temperature value is not integer nor float"},
        {Level::kError, "[not] Temperature edge detection failed"}}},
      {"outdoors", 45.0, "43_0", false, "", "", {}},
      {"in no room", 45.0, "44_0", false, "", "", {}},
      {"unknown device", 45.0, "99_0", false, "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each case, because the band recorded by one reading would change the verdict
    // on the next for the same device.
    AnalysisBench bench;
    kora::ExtendedKoraMsg msg = Reading(c.value, c.resource_addr);
    EXPECT_EQ(bench.engine->Analyze(msg), c.verdict);
    EXPECT_EQ(msg.AlarmName, c.alarm);
    EXPECT_EQ(msg.Value, c.content);
    ExpectLines(bench.log, c.lines);
    // The band is recorded on every accepted reading, sent or not, and only then.
    const std::string id = std::string(c.resource_addr).substr(0, 2);
    // The hub identifier is the part before the underscore: "41_0" gives 41. Taking two characters
    // works because every address in the table starts with a two-digit number.
    const auto alarms = bench.hub.Alarms(std::stoi(id));
    // The test looks at the first character of alarm, which is zero for an empty string, so such
    // cases expect an empty list.
    EXPECT_EQ(alarms, *c.alarm ? std::vector<std::string>{c.alarm} : std::vector<std::string>{});
  }
}

TEST(TemperatureTest, OutOfRangeErrorNamesTheValue) {
  AnalysisBench bench;
  kora::ExtendedKoraMsg msg = Reading(std::string("warm"));
  EXPECT_FALSE(bench.engine->Analyze(msg));
  // The error names the substitute -128.0 and not the text "warm", since the range check sees only
  // the converted number.
  EXPECT_EQ(bench.log.Field("[not] Temperature edge detection failed", "error"),
            "Temperature value is out of range: -128.0");
}

TEST(TemperatureTest, OnlyAChangeOfBandIsSent) {
  AnalysisBench bench;
  auto queue = bench.engine->CollectReports();
  struct Step {
    double value;
    bool verdict;
    const char* band;
  };
  // 35.5 stays in the band of 31.0 and is not sent. 130.0 is out of range: it is refused and the
  // recorded band stays high. 29.9 therefore counts as a change from high to normal and is sent,
  // although a first normal reading would not be. No margin applies at the limit, as 0.1 below 30
  // is enough to leave the band.
  const Step steps[] = {{21.0, false, "normal_temperature"},    {31.0, true, "high_temperature"},
                        {35.5, false, "high_temperature"},      {130.0, false, "high_temperature"},
                        {29.9, true, "normal_temperature"},     {8.0, true, "low_temperature"},
                        {4.0, true, "critical_low_temperature"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value);
    kora::ExtendedKoraMsg msg = Reading(s.value);
    EXPECT_EQ(bench.engine->Analyze(msg), s.verdict);
    // The device holds one band at a time, so each change replaces the last and a refused reading
    // leaves it as it was.
    EXPECT_EQ(bench.hub.Alarms(41), std::vector<std::string>{s.band});
  }
}

TEST(TemperatureTest, ReportCarriesTheTemperature) {
  AnalysisBench bench;
  auto queue = bench.engine->CollectReports();
  // Sending looks the device up by topic, so this message carries the thermometer's topic besides
  // the address that analysis uses. 31.04 lies in the high band and is written with one decimal as
  // "31.0".
  bench.engine->processInboundMsg(
      BusMsg("sensor_temp", "evt.sensor.report", 31.04, kThermometerTopic, "41_0"));
  auto report = queue->try_recv();
  ASSERT_TRUE(report);
  const auto& value = std::get<StrMap>(report->Value);
  EXPECT_EQ(value.at("EventName"), "high_temperature");
  EXPECT_EQ(value.at("MessageContent"), "31.0");
  EXPECT_EQ(value.at("DeviceName"), "Thermometer");

  // A legacy device's report names it by its identifier too.
  kora::ExtendedKoraMsg legacy = Reading(std::int64_t{2}, "");
  // With no topic or address, this identifier is all that leads both analysis and sending to the
  // device. The reading 2 is under the critical limit of 5, so it is sent even as a first reading.
  legacy.LegacyDeviceID = 45;
  bench.engine->processInboundMsg(legacy);
  report = queue->try_recv();
  ASSERT_TRUE(report);
  EXPECT_EQ(std::get<StrMap>(report->Value).at("DeviceName"), "Old thermometer");
  EXPECT_EQ(std::get<StrMap>(report->Value).at("MessageContent"), "2.0");
}

// A device that is not on the bus has no resource address; its readings carry its hub
// identifier, and they must be judged and recorded against that device only.
TEST(TemperatureTest, LegacyDeviceIsFoundByItsIdentifier) {
  struct LegacyCase {
    const char* name;
    const char* resource_addr;
  };
  // The second case carries the address of device 41 together with the identifier 45. The
  // identifier must win, or the reading would be booked on the wrong thermometer.
  for (const LegacyCase& c :
       {LegacyCase{"no address", ""}, LegacyCase{"another's address", "41_0"}}) {
    SCOPED_TRACE(c.name);
    AnalysisBench bench;
    kora::ExtendedKoraMsg msg = Reading(31.0, c.resource_addr);
    msg.LegacyDeviceID = 45;
    EXPECT_TRUE(bench.engine->Analyze(msg));
    EXPECT_EQ(msg.AlarmName, "high_temperature");
    EXPECT_EQ(bench.hub.Alarms(45), std::vector<std::string>{"high_temperature"});
    // Both sides are checked, since a band recorded on device 41 as well would suppress or alter
    // that device's own next report.
    EXPECT_TRUE(bench.hub.Alarms(41).empty());
    ExpectLines(bench.log, {{Level::kInfo, "[not] HighTemperature=31 devID=45"}});
  }
}

}  // namespace
}  // namespace notification_test::temperature_bands_test
