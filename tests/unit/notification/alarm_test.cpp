// Alarm reports: the event table, the active/inactive rule, fire silencing and the errors.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "unit/notification/analysis_support.hpp"

namespace notification_test::alarm_test {
namespace {

using logging::Level;

// Runs alarm messages through the engine's Analyze and compares the event name left in AlarmName.
// One test crosses every table event with two on and five off spellings of the status. The other
// sets message properties as well and also checks the verdict and the logged lines. Each run
// builds its own AnalysisBench, so nothing that one message leaves in the hub or the log can reach
// the next.
kora::ExtendedKoraMsg Alarm(std::string service, StrMap value) {
  return BusMsg(std::move(service), "evt.alarm.report", std::move(value));
}

// The on half is sent as alarm_gas and the off half as alarm_heat, even for leak or tamper rows.
// The name therefore has to come from the event and the status, whichever of these two services
// carried it.
TEST(AlarmTest, EventTable) {
  // An empty inactive name means that the event has no cleared form and AlarmName must stay empty.
  struct Row {
    const char* event;
    const char* active;
    const char* inactive;
  };
  // Both names are spelled out because no suffix rule covers them: CO clears to gas_CO_ok, leak
  // clears to flood_cleared, and three different events share tamper_safe.
  const Row rows[] = {
      {"CO", "gas_CO", "gas_CO_ok"},
      {"CO2", "gas_CO2", "gas_CO2_ok"},
      {"leak", "flood_detected", "flood_cleared"},
      {"test", "gas_test", "gas_test_ok"},
      {"smoke", "smoke_detected", "smoke_cleared"},
      {"replace", "gas_replace", "gas_replace_ok"},
      {"overheat", "heat_overheated", "heat_overheated_ok"},
      {"temp_rise", "heat_temp_rise", "heat_temp_rise_ok"},
      {"underheat", "heat_underheated", "heat_underheated_ok"},
      {"smoke_test", "smoke_test", ""},
      {"low_battery", "low_battery", "low_battery_safe"},
      {"tamper_force_open", "tamper_force_open", "tamper_safe"},
      {"3_min_lock_cleared", "lock_keypad_unblocked", "tamper_safe"},
      {"toxic_gas_detected", "gas_toxic", "gas_toxic_ok"},
      {"tamper_invalid_code", "access_denied", ""},
      {"combust_gas_detected", "gas_combust", "gas_combust_ok"},
      {"tamper_removed_cover", "tamper", "tamper_safe"},
  };
  // Only these two spellings are on; "active", "on", "1" and "" are all off.
  const char* const on[] = {"activ", "true"};
  // An empty status is still a status and gives the inactive name, while a message with no status
  // entry at all is an error, as the "without status" case below shows.
  const char* const off[] = {"active", "false", "on", "1", ""};
  for (const Row& row : rows) {
    for (const char* status : on) {
      SCOPED_TRACE(std::string(row.event) + " " + status);
      AnalysisBench bench;
      kora::ExtendedKoraMsg msg = Alarm("alarm_gas", {{"event", row.event}, {"status", status}});
      EXPECT_TRUE(bench.engine->Analyze(msg));
      EXPECT_EQ(msg.AlarmName, row.active);
    }
    for (const char* status : off) {
      // The quotes keep the empty status visible in a failure message.
      SCOPED_TRACE(std::string(row.event) + " '" + status + "'");
      AnalysisBench bench;
      kora::ExtendedKoraMsg msg = Alarm("alarm_heat", {{"event", row.event}, {"status", status}});
      // Only the name is compared here, because rows without an inactive name do not share the
      // verdict of the others: the next test shows smoke_test with status false returning false.
      bench.engine->Analyze(msg);
      EXPECT_EQ(msg.AlarmName, row.inactive);
    }
  }
}

// Silencing needs both the alarm_fire service and the silenced event. The silenced_by property
// then picks the name, and no status is required.
TEST(AlarmTest, SilencingAndSpecialRows) {
  // Verdict and name are separate fields because one does not follow from the other: silencing by
  // command sets fire_suppressed_command and still returns false.
  struct Case {
    const char* name;
    kora::ExtendedKoraMsg msg;
    // This value overwrites the properties of msg before the run, so properties set inside msg
    // would be lost.
    std::optional<korakit::Props> props;
    bool verdict;
    const char* alarm;
    std::vector<LogLine> lines;
  };
  const korakit::Props kDenied{{"permission", "denied"}, {"identification", "key"}};
  // The same silenced event on alarm_smoke falls through to the event table, where it is unknown
  // and logs two warnings, one for the lookup and one for the empty name. An invalid code that is
  // off also ends without a name but logs no warning.
  const Case cases[] = {
      {"silenced by button, no status",
       Alarm("alarm_fire", {{"event", "silenced"}}),
       korakit::Props{{"silenced_by", "button"}},
       true,
       "fire_suppressed_button",
       {}},
      {"silenced by sensor",
       Alarm("alarm_fire", {{"event", "silenced"}, {"status", "x"}}),
       korakit::Props{{"silenced_by", "sensor"}},
       true,
       "fire_suppressed_sensor",
       {}},
      {"silenced by command",
       Alarm("alarm_fire", {{"event", "silenced"}}),
       korakit::Props{{"silenced_by", "command"}},
       false,
       "fire_suppressed_command",
       {{Level::kInfo, "[not] Fire suppressed by commandCmd"}}},
      {"silenced by someone else",
       Alarm("alarm_fire", {{"event", "silenced"}}),
       korakit::Props{{"silenced_by", "dog"}},
       false,
       "",
       {{Level::kWarning, "[not] Unknown silenced_by value: dog"}}},
      {"silenced by nobody",
       Alarm("alarm_fire", {{"event", "silenced"}}),
       std::nullopt,
       false,
       "",
       {{Level::kWarning, "[not] Unknown silenced_by value: "}}},
      {"silenced smoke alarm is no silencing",
       Alarm("alarm_smoke", {{"event", "silenced"}, {"status", "activ"}}),
       korakit::Props{{"silenced_by", "button"}},
       false,
       "",
       {{Level::kWarning, "[not] Unknown alarm event=silenced status=activ"},
        {Level::kWarning,
         "Empty alarm name msg: '' -> alarm_smoke evt.alarm.report "
         "map[event:silenced status:activ] "}}},
      {"smoke test off",
       Alarm("alarm_smoke", {{"event", "smoke_test"}, {"status", "false"}}),
       std::nullopt,
       false,
       "",
       {{Level::kWarning, "[not] smoke_test without status"},
        {Level::kWarning,
         "Empty alarm name msg: '' -> alarm_smoke evt.alarm.report "
         "map[event:smoke_test status:false] "}}},
      {"invalid code",
       Alarm("alarm_burglar", {{"event", "tamper_invalid_code"}, {"status", "activ"}}),
       korakit::Props{{"user", "7"}},
       true,
       "access_denied",
       {}},
      {"invalid code off",
       Alarm("alarm_burglar", {{"event", "tamper_invalid_code"}, {"status", "false"}}),
       std::nullopt,
       false,
       "",
       {}},
      {"without status",
       Alarm("alarm_water", {{"event", "leak"}}),
       std::nullopt,
       false,
       "",
       {{Level::kError,
         "[not] Alarm handling error: missing status in alarm message: DISCARDING the message, "
         "no event name, unsupported alarm"}}},
      {"without event",
       Alarm("alarm_water", {{"status", "activ"}}),
       std::nullopt,
       false,
       "",
       {{Level::kError, "[not] Alarm handling error: no event field"}}},
      {"not a map",
       BusMsg("alarm_water", "evt.alarm.report", true),
       std::nullopt,
       false,
       "",
       {{Level::kError,
         "[not] Alarm handling error: error parsing alarm message: invalid value=true "
         "type=map[string]string exp=bool"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnalysisBench bench;
    // Analyze writes the name and sometimes the properties into its argument, so it works on a
    // copy of the constant case.
    kora::ExtendedKoraMsg msg = c.msg;
    msg.Message.Properties = c.props;
    EXPECT_EQ(bench.engine->Analyze(msg), c.verdict);
    EXPECT_EQ(msg.AlarmName, c.alarm);
    ExpectLines(bench.log, c.lines);
    // Building a std::string makes this compare text; two plain character pointers would compare
    // addresses.
    if (c.alarm == std::string("access_denied")) {
      EXPECT_EQ(msg.Message.Properties, kDenied) << "the properties are replaced, not merged";
    }
  }
}

}  // namespace
}  // namespace notification_test::alarm_test
