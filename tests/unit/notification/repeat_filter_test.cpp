// Repeat suppression: one report per state change, monitored security events again after ten
// minutes, and no first "cleared" for smoke and flood. Time is simulated.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "unit/notification/analysis_support.hpp"

namespace notification_test::repeat_filter_test {
namespace {

using logging::Level;
using namespace std::chrono_literals;

// A lock reports an invalid code ("access_denied", a monitored event), found by its address.
kora::ExtendedKoraMsg InvalidCode(const char* resource_addr) {
  return BusMsg("alarm_burglar", "evt.alarm.report",
                StrMap{{"event", "tamper_invalid_code"}, {"status", "activ"}}, "", resource_addr);
}

// Every message from here bears address "31_0", so the events of one test land on the same device
// and are judged against the state recorded for device 31.
kora::ExtendedKoraMsg Burglar(const char* event, const char* status) {
  return BusMsg("alarm_burglar", "evt.alarm.report", StrMap{{"event", event}, {"status", status}},
                "", "31_0");
}

kora::ExtendedKoraMsg Smoke(const char* status) {
  return BusMsg("alarm_smoke", "evt.alarm.report", StrMap{{"event", "smoke"}, {"status", status}},
                kSmokeAlarmTopic, "21_0");
}

kora::ExtendedKoraMsg Leak(const char* status) {
  return BusMsg("alarm_water", "evt.alarm.report", StrMap{{"event", "leak"}, {"status", status}},
                kWaterTopic, "33_0");
}

// One moment of a timeline: the message that arrives and the verdict expected from Analyze.
struct Step {
  std::chrono::seconds at;  // since the start
  kora::ExtendedKoraMsg msg;
  bool reported;
};

// Plays the steps in order on one bench, so each verdict depends on the state left by earlier
// steps. Times must not decrease. They count from the clock's reading when the call starts, not
// from the making of the bench.
void RunTimeline(AnalysisBench& bench, const std::vector<Step>& steps) {
  std::chrono::seconds now{0};
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "at " << s.at.count() << " s: " << s.msg.Message.Service
                                    << " " << s.msg.ResourceAddress);
    // The clock moves by differences while steps hold absolute times: from 5 min to 11 min it
    // advances by 6.
    bench.clock.Advance(s.at - now);
    now = s.at;
    // Analyze writes its findings, such as AlarmName, into the message, so it gets a copy and the
    // step stays const.
    kora::ExtendedKoraMsg msg = s.msg;
    EXPECT_EQ(bench.engine->Analyze(msg), s.reported);
  }
}

// 12:00 reported and remembered, 12:05 suppressed, 12:11 reported (memory consumed),
// 12:15 and 12:30 suppressed: nothing is remembered any more while the state stays.
TEST(RepeatTest, MonitoredEventRepeatsOnceAfterTenMinutes) {
  AnalysisBench bench;
  RunTimeline(bench, {{0min, InvalidCode("31_0"), true},
                      {5min, InvalidCode("31_0"), false},
                      {11min, InvalidCode("31_0"), true},
                      {15min, InvalidCode("31_0"), false},
                      {30min, InvalidCode("31_0"), false}});
  // The repeat at 11 min uses up the remembered entry and stores no new one. That is why 30 min
  // stays silent although 19 minutes have passed since the last report.
  EXPECT_TRUE(bench.engine->Repeats().Remembered().empty());
}

TEST(RepeatTest, WindowIsTenMinutesExactly) {
  AnalysisBench bench;
  // The limit is inclusive: 9:59 is refused and 10:00 passes. The refused attempt must not restart
  // the window, or the message one second later would be suppressed too.
  RunTimeline(bench, {{0s, InvalidCode("31_0"), true},
                      {9min + 59s, InvalidCode("31_0"), false},
                      {10min, InvalidCode("31_0"), true}});
}

TEST(RepeatTest, LinesOfTheWindow) {
  AnalysisBench bench;
  kora::ExtendedKoraMsg msg = InvalidCode("31_0");
  ASSERT_TRUE(bench.engine->Analyze(msg));
  ExpectLines(bench.log, {{Level::kInfo, "[not] Adding monitored event"},
                          {Level::kInfo,
                           "[not] Initial='access_denied' is allowed sending "
                           "alarm='access'"}});
  // Without this the lines of the first pass would still be in the log when the second pass is
  // checked.
  bench.log.Clear();
  bench.clock.Advance(10min);
  // Built afresh, because the first Analyze has already written its results into msg.
  msg = InvalidCode("31_0");
  ASSERT_TRUE(bench.engine->Analyze(msg));
  ExpectLines(bench.log,
              {{Level::kInfo, "[not] Alarm=access duplicated"},
               {Level::kInfo, "[not] Allowing sending duplicate event according to the rules"}});
}

TEST(RepeatTest, TwoLocksAreTimedSeparately) {
  AnalysisBench bench;
  // Lock 32 reports at 6 min. If both shared one timer, that would push lock 31's repeat past 10
  // min. At 12 min lock 32 is only 6 minutes into its own window, and at 16 min its ten minutes
  // are up.
  RunTimeline(bench, {{0min, InvalidCode("31_0"), true},
                      {6min, InvalidCode("32_0"), true},
                      {10min, InvalidCode("31_0"), true},
                      {12min, InvalidCode("32_0"), false},
                      {16min, InvalidCode("32_0"), true}});
}

TEST(RepeatTest, OrdinaryStateIsNeverRepeated) {
  AnalysisBench bench;
  // An hour is far beyond the ten-minute window, so the refusals come from the unchanged state and
  // not from timing.
  RunTimeline(bench, {{0min, Burglar("tamper_removed_cover", "activ"), true},
                      {60min, Burglar("tamper_removed_cover", "activ"), false},
                      {120min, Burglar("tamper_removed_cover", "activ"), false}});
  EXPECT_TRUE(bench.engine->Repeats().Remembered().empty())
      << "only monitored events are remembered";
}

TEST(RepeatTest, ChangeOfStateInBetweenSendsTheEventAgain) {
  AnalysisBench bench;
  // The third message equals the first but follows a different state, so it counts as a change
  // after only 20 seconds. The fourth follows an equal state and is dropped.
  RunTimeline(bench, {{0s, Burglar("tamper_force_open", "activ"), true},
                      {20s, Burglar("tamper_force_open", "false"), true},  // tamper_safe
                      {40s, Burglar("tamper_force_open", "activ"), true},
                      {50s, Burglar("tamper_force_open", "activ"), false}});
  // A new state replaces the earlier one, so no tamper_safe entry is left beside it.
  EXPECT_EQ(bench.hub.Alarms(31), std::vector<std::string>{"tamper_force_open"});
}

TEST(RepeatTest, FirstClearedOfSmokeAndFloodIsNotSent) {
  AnalysisBench bench;
  kora::ExtendedKoraMsg msg = Smoke("false");
  EXPECT_FALSE(bench.engine->Analyze(msg));
  // The event is named before it is refused, so a false verdict does not mean an empty AlarmName.
  EXPECT_EQ(msg.AlarmName, "smoke_cleared");
  ExpectLines(bench.log, {{Level::kInfo, "cleared"},
                          {Level::kInfo, "[not] This is initial 'cleared' alarm, DO NOT SEND!"}});
  EXPECT_TRUE(bench.hub.Alarms(21).empty()) << "a refused first state is not recorded";

  // The same bench goes on. Once an alarm has been recorded, "cleared" is a real change and is
  // sent at 2 s, and its repeat at 3 s is dropped as unchanged.
  RunTimeline(bench, {{0s, Smoke("activ"), true},
                      {1s, Smoke("activ"), false},
                      {2s, Smoke("false"), true},
                      {3s, Smoke("false"), false},
                      {4s, Leak("activ"), true},
                      {5s, Leak("false"), true}});
  EXPECT_EQ(bench.hub.Alarms(21), std::vector<std::string>{"smoke_cleared"});
  EXPECT_EQ(bench.hub.Alarms(33), std::vector<std::string>{"flood_cleared"});

  msg = Leak("false");
  // A new bench is needed: the first one has already recorded flood_cleared for device 33, so a
  // refusal there could come from the unchanged state instead of the first-state rule.
  AnalysisBench fresh;
  EXPECT_FALSE(fresh.engine->Analyze(msg)) << "first flood state cleared";
}

// Other types may start with any state, "ok" included.
TEST(RepeatTest, FirstStateOfOtherTypesIsSent) {
  AnalysisBench bench;
  RunTimeline(bench, {{0s, Burglar("tamper_removed_cover", "false"), true},
                      {1s, Burglar("low_battery", "false"), true}});
}

}  // namespace
}  // namespace notification_test::repeat_filter_test
