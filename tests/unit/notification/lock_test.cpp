// Door locks, keypad codes and lock alarms through the engine's analysis, and the access
// properties they put on the report.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "unit/notification/analysis_support.hpp"

namespace notification_test::lock_test {
namespace {

using logging::Level;

// Sends messages of three services of one lock, device 31, through the engine and checks the event
// name, the properties and the log lines. Small builders make a well-formed message for each
// service, and the tests vary only its value, properties or resource name. Analyze shows what the
// analysis alone decides, while processInboundMsg goes on to the report queue. The services differ
// after the analysis: door lock reports are stored as device state and repeats dropped, while lock
// alarms are reported each time and leave no state.
constexpr const char* kDoorLockTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/ad:31_0";
constexpr const char* kUserCodeTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:user_code/ad:31_0";
constexpr const char* kAlarmLockTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_lock/ad:31_0";

// The resource name matters to one branch of the analysis: reports other than lock and open are
// dropped when it is zigbee. The default zw lets them through.
kora::ExtendedKoraMsg DoorLock(std::string type, korakit::Value value,
                               std::string resource = "zw") {
  kora::ExtendedKoraMsg m = BusMsg("door_lock", std::move(type), std::move(value), kDoorLockTopic);
  m.ResourceName = std::move(resource);
  return m;
}

using BoolMap = std::map<std::string, bool>;

// Each row gives the house mode, the message, whether the analysis goes on, the event name and the
// expected log lines. No event name is set in the rows where the analysis stops.
TEST(LockTest, DoorLockReports) {
  // A missing key counts as false: an empty lock report means door_unlocked, and a state report
  // without door_is_closed means door_opened. A lock report with is_doorman and is_secured both
  // true is dropped silently, whereas is_secured alone gives door_locked. The two state reports
  // with door_is_closed true differ only in the resource name, and only the one not from zigbee is
  // reported. Home mode discards the report with a debug line.
  const AnalysisCase cases[] = {
      {"locked by the secure mode",
       "away",
       DoorLock("evt.lock.report", BoolMap{{"is_doorman", true}, {"is_secured", true}}),
       false,
       "",
       {}},
      {"unlocked on vacation",
       "vacation",
       DoorLock("evt.lock.report", BoolMap{{"is_secured", false}}),
       true,
       "door_unlocked",
       {}},
      {"locked",
       "away",
       DoorLock("evt.lock.report", BoolMap{{"is_doorman", false}, {"is_secured", true}}),
       true,
       "door_locked",
       {}},
      {"no lock state", "away", DoorLock("evt.lock.report", BoolMap{}), true, "door_unlocked", {}},
      {"unlocked at home",
       "home",
       DoorLock("evt.lock.report", BoolMap{{"is_secured", false}}),
       false,
       "",
       {{Level::kDebug, "[not] door_lock discarded in home mode"}}},
      {"lock report not a map",
       "away",
       DoorLock("evt.lock.report", true),
       false,
       "",
       {{Level::kError, "[not] Error parsing the message. Expected boolMap"},
        {Level::kError, kParsePairSecond}}},
      {"door opened", "away", DoorLock("evt.open.report", true), true, "door_opened", {}},
      {"door closed", "vacation", DoorLock("evt.open.report", false), true, "door_closed", {}},
      {"open report not a bool",
       "away",
       DoorLock("evt.open.report", BoolMap{}),
       false,
       "",
       {{Level::kError, "[not] Error parsing the message. Expected bool"},
        {Level::kError, kParsePairSecond}}},
      {"other report from Zigbee",
       "away",
       DoorLock("evt.state.report", BoolMap{{"door_is_closed", true}}, "zigbee"),
       false,
       "",
       {}},
      {"other report, door closed",
       "away",
       DoorLock("evt.state.report", BoolMap{{"door_is_closed", true}}),
       true,
       "door_closed",
       {}},
      {"other report, no door state",
       "away",
       DoorLock("evt.state.report", BoolMap{}),
       true,
       "door_opened",
       {}},
      {"other report not a map",
       "away",
       DoorLock("evt.state.report", std::string("closed")),
       false,
       "",
       {{Level::kError, "[not] Error parsing the message. Expected boolMap"},
        {Level::kError, kParsePairSecond}}},
  };
  for (const AnalysisCase& c : cases) {
    const std::vector<LogLine> logged = RunAnalysisCase(c);
    // For this row the whole log must be empty, so the drop has to be silent and not merely free
    // of some expected line.
    if (std::string(c.name) == "other report from Zigbee") {
      EXPECT_EQ(logged, std::vector<LogLine>{}) << c.name;
    }
  }
}

// Door lock reports are device states: recorded on the lock and not repeated.
TEST(LockTest, DoorLockGoesThroughTheTail) {
  // The mode has to be other than home, where the table above shows door lock messages being
  // discarded.
  AnalysisBench bench("away");
  auto queue = bench.engine->CollectReports();
  // Leaves out is_doorman, which is enough for the report not to be taken as locked by the secure
  // mode.
  bench.engine->processInboundMsg(DoorLock("evt.lock.report", BoolMap{{"is_secured", true}}));
  auto report = queue->try_recv();
  ASSERT_TRUE(report);
  EXPECT_EQ(std::get<StrMap>(report->Value).at("EventName"), "door_locked");
  EXPECT_EQ(std::get<StrMap>(report->Value).at("DeviceName"), "Front lock");
  EXPECT_EQ(bench.hub.Alarms(31), std::vector<std::string>{"door_locked"});

  // Sends the identical state again. door_locked is already recorded on the lock, so the queue
  // must stay empty.
  bench.engine->processInboundMsg(DoorLock("evt.lock.report", BoolMap{{"is_secured", true}}));
  EXPECT_FALSE(queue->try_recv());
}

// Gives the message a src_app property that no expected report contains, so a report that merely
// passed the incoming properties on would fail.
kora::ExtendedKoraMsg UserCode(korakit::Value value) {
  kora::ExtendedKoraMsg m =
      BusMsg("user_code", "evt.code.report", std::move(value), kUserCodeTopic);
  m.Message.Properties = korakit::Props{{"src_app", "keypad"}};
  return m;
}

// Runs each code twice, once through the analysis alone and once through the engine. An event
// without a matching row is not stopped by the analysis; it is discarded later, when the report is
// to be sent without an event name.
TEST(LockTest, KeypadCodes) {
  struct Case {
    const char* name;
    StrMap value;
    const char* alarm;  // "" when no row matches
  };
  // Permission is part of the match for some events only. Unlocked and locked need granted and
  // unauthorized needs denied, while code_deleted matches even with denied. The text must be
  // exact: "denied " with a trailing blank matches nothing.
  const Case cases[] = {
      {"all deleted", {{"event", "code_all_deleted"}}, "alias_all_deleted"},
      {"added", {{"event", "code_added"}, {"alias", "Ann"}}, "alias_added"},
      {"deleted", {{"event", "code_deleted"}, {"permission", "denied"}}, "alias_deleted"},
      {"unlocked", {{"event", "unlocked"}, {"permission", "granted"}}, "access_granted"},
      {"unlocked without permission", {{"event", "unlocked"}, {"permission", "denied"}}, ""},
      {"unauthorized", {{"event", "unauthorized"}, {"permission", "denied"}}, "access_denied"},
      {"unauthorized, trailing blank", {{"event", "unauthorized"}, {"permission", "denied "}}, ""},
      {"locked", {{"event", "locked"}, {"permission", "granted"}, {"alias", "Bo"}}, "alias_locked"},
      {"locked, no permission given", {{"event", "locked"}}, ""},
      {"other event", {{"event", "code_changed"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnalysisBench bench;
    auto queue = bench.engine->CollectReports();
    kora::ExtendedKoraMsg msg = UserCode(c.value);
    EXPECT_TRUE(bench.engine->Analyze(msg)) << "goes on, named or not";
    EXPECT_EQ(msg.AlarmName, c.alarm);

    // Drops the lines of the first run, so that the check below sees only what processInboundMsg
    // logged.
    bench.log.Clear();
    // Builds a new message, because Analyze took the first one by reference and has written the
    // event name into it.
    bench.engine->processInboundMsg(UserCode(c.value));
    auto report = queue->try_recv();
    if (std::string(c.alarm).empty()) {
      EXPECT_FALSE(report);
      // Exactly one line at warning level or above is allowed, so the discard must be logged once
      // and nothing else may go wrong on the way.
      EXPECT_EQ(bench.log.AtLeast(Level::kWarning),
                (std::vector<LogLine>{
                    {Level::kError,
                     "sendNotification err: DISCARDING the message, no event name, unsupported "
                     "alarm"}}));
      continue;
    }
    ASSERT_TRUE(report);
    EXPECT_EQ(std::get<StrMap>(report->Value).at("EventName"), c.alarm);
    EXPECT_EQ(std::get<StrMap>(report->Value).at("DeviceName"), "Front lock");
    // The lock's own keys, in place of what the message carried.
    EXPECT_EQ(report->Properties, korakit::Props(c.value.begin(), c.value.end()));
  }
}

// Unlike an event that matches no row, a value that is not a map or has no event field stops the
// analysis itself: Analyze returns false and logs an error.
TEST(LockTest, KeypadCodeThatCannotBeRead) {
  AnalysisBench bench;
  kora::ExtendedKoraMsg not_map = UserCode(true);
  EXPECT_FALSE(bench.engine->Analyze(not_map));
  kora::ExtendedKoraMsg no_event = UserCode(StrMap{{"permission", "granted"}});
  EXPECT_FALSE(bench.engine->Analyze(no_event));
  ExpectLines(bench.log, {{Level::kError, "[not] Super error in user_code KORA message!!!!"},
                          {Level::kError, "[not] user_code message without event field"}});
}

// Without props the optional stays empty, so any property found after the analysis was put there
// by it. Rows that need a firstname pass it in.
kora::ExtendedKoraMsg LockAlarm(StrMap value, std::optional<korakit::Props> props = {}) {
  kora::ExtendedKoraMsg m =
      BusMsg("alarm_lock", "evt.alarm.report", std::move(value), kAlarmLockTopic);
  m.Message.Properties = std::move(props);
  return m;
}

// The event name says both how the lock was used and what happened, and the analysis splits this
// into identification and event: keypad gives pin, tag gives rfid, rf gives app and manual stays
// manual. Jammed and failed locks are no access, so their reports carry no properties.
TEST(LockTest, LockAlarms) {
  struct Case {
    const char* name;
    kora::ExtendedKoraMsg msg;
    const char* alarm;
    korakit::Props props;
    std::vector<LogLine> lines;
  };
  // The full set of properties expected when a known user locks or unlocks; only the means and the
  // resulting state vary.
  auto access = [](const char* identification, const char* event) {
    return korakit::Props{{"alias", "Ann"},
                          {"id_type", "permanent"},
                          {"permission", "granted"},
                          {"identification", identification},
                          {"event", event}};
  };
  auto by_ann = [](const char* event) {
    return LockAlarm({{"event", event}, {"user_name", "Ann"}});
  };
  // Logged whenever the value holds a user_name, even for a jammed lock where the name is not used
  // afterwards.
  const LogLine user_name{Level::kInfo, "[not] value[user_name] is here"};
  // Expected only in the two rf rows. The keypad and lock_failed rows carry a firstname too, but
  // must log nothing.
  const LogLine first_name{Level::kInfo, "[not] msg.Message.Properties is here"};
  // For rf events the firstname property beats the user_name of the value: rf_unlock with
  // user_name A and firstname B gives the alias B. For keypad_unlock the firstname is ignored, and
  // without a user_name the report has no alias at all. An unrecognized tag is reported as
  // access_denied, with permission denied and the event locked.
  const Case cases[] = {
      {"keypad lock", by_ann("keypad_lock"), "alias_locked", access("pin", "locked"), {user_name}},
      {"tag lock", by_ann("tag_lock"), "alias_locked", access("rfid", "locked"), {user_name}},
      {"tag unlock",
       by_ann("tag_unlock"),
       "access_granted",
       access("rfid", "unlocked"),
       {user_name}},
      {"keypad unlock",
       by_ann("keypad_unlock"),
       "access_granted",
       access("pin", "unlocked"),
       {user_name}},
      {"manual unlock",
       by_ann("manual_unlock"),
       "manual_unlock",
       access("manual", "unlocked"),
       {user_name}},
      {"manual lock",
       by_ann("manual_lock"),
       "manual_lock",
       access("manual", "locked"),
       {user_name}},
      {"app lock", by_ann("rf_lock"), "alias_locked", access("app", "locked"), {user_name}},
      {"app unlock by the app user",
       LockAlarm({{"event", "rf_unlock"}, {"user_name", "A"}}, korakit::Props{{"firstname", "B"}}),
       "access_granted",
       {{"alias", "B"},
        {"id_type", "permanent"},
        {"permission", "granted"},
        {"identification", "app"},
        {"event", "unlocked"}},
       {user_name, first_name}},
      {"app lock by the app user, no user name",
       LockAlarm({{"event", "rf_lock"}}, korakit::Props{{"firstname", "B"}}),
       "alias_locked",
       {{"alias", "B"},
        {"id_type", "permanent"},
        {"permission", "granted"},
        {"identification", "app"},
        {"event", "locked"}},
       {first_name}},
      {"first name only counts for the app",
       LockAlarm({{"event", "keypad_unlock"}}, korakit::Props{{"firstname", "B"}}),
       "access_granted",
       {{"id_type", "permanent"},
        {"permission", "granted"},
        {"identification", "pin"},
        {"event", "unlocked"}},
       {}},
      {"unknown tag",
       LockAlarm({{"event", "unrecognized_tag"}}),
       "access_denied",
       {{"id_type", "permanent"},
        {"permission", "denied"},
        {"identification", "rfid"},
        {"event", "locked"}},
       {}},
      {"jammed", by_ann("jammed"), "lock_jammed", {}, {user_name}},
      {"lock failed",
       LockAlarm({{"event", "lock_failed"}}, korakit::Props{{"firstname", "B"}}),
       "lock_error",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnalysisBench bench;
    auto queue = bench.engine->CollectReports();
    // A copy, since Analyze changes the message it is given and the untouched one is needed again
    // for the run through the engine.
    kora::ExtendedKoraMsg msg = c.msg;
    ASSERT_TRUE(bench.engine->Analyze(msg));
    EXPECT_EQ(msg.AlarmName, c.alarm);
    // Also covers rows whose message came with a firstname: it must be gone, replaced by the
    // access properties or by none.
    EXPECT_EQ(msg.Message.Properties, c.props);
    ExpectLines(bench.log, c.lines);
    // An empty list is checked on its own against the whole log, so these rows must not log
    // anything.
    if (c.lines.empty()) {
      EXPECT_EQ(bench.log.All(), std::vector<LogLine>{});
    }

    bench.engine->processInboundMsg(c.msg);
    auto report = queue->try_recv();
    ASSERT_TRUE(report);
    EXPECT_EQ(std::get<StrMap>(report->Value).at("EventName"), c.alarm);
    EXPECT_EQ(std::get<StrMap>(report->Value).at("DeviceId"), "31");
    // The properties set by the analysis have to reach the report unchanged, with nothing added or
    // lost on the way.
    EXPECT_EQ(report->Properties, c.props);
  }
}

TEST(LockTest, LockAlarmsThatAreDropped) {
  AnalysisBench bench;
  // The user_name is read before the event is found to be unsupported, so this message leaves two
  // lines in the log.
  kora::ExtendedKoraMsg unsupported = LockAlarm({{"event", "auto_relock"}, {"user_name", "Ann"}});
  EXPECT_FALSE(bench.engine->Analyze(unsupported));
  // Has a user_name as well, but the missing event ends the analysis first, so only the error line
  // appears.
  kora::ExtendedKoraMsg no_event = LockAlarm({{"user_name", "Ann"}});
  EXPECT_FALSE(bench.engine->Analyze(no_event));
  kora::ExtendedKoraMsg not_map = BusMsg("alarm_lock", "evt.alarm.report", "jammed");
  EXPECT_FALSE(bench.engine->Analyze(not_map));
  // Compares the whole log in order. The three messages share one bench, so an extra or swapped
  // line from any of them fails here.
  EXPECT_EQ(
      bench.log.All(),
      (std::vector<LogLine>{{Level::kInfo, "[not] value[user_name] is here"},
                            {Level::kInfo, "[not] Unsupported zigbee alarm_lock event"},
                            {Level::kError, "[not] alarm_lock message without event field"},
                            {Level::kError, "[not] Super error in user_code KORA message!!!!"}}));
}

// Lock alarms are reported as they come: no repeat suppression and no state kept on the lock.
TEST(LockTest, LockAlarmsAreNeverSuppressed) {
  AnalysisBench bench("away");
  auto queue = bench.engine->CollectReports();
  // Each event comes twice in a row. keypad_lock and tag_lock also share the event name
  // alias_locked, so the first four messages would be repeats of one another if lock alarms were
  // suppressed as door lock states are.
  for (const char* event :
       {"keypad_lock", "keypad_lock", "tag_lock", "tag_lock", "jammed", "jammed"}) {
    SCOPED_TRACE(event);
    bench.engine->processInboundMsg(LockAlarm({{"event", event}, {"user_name", "Ann"}}));
    // Reads the queue after each message, so a missing report is pinned to the event that caused
    // it by the trace above.
    ASSERT_TRUE(queue->try_recv());
  }
  // Stays empty after six reports, in contrast to the door lock test, where door_locked is kept on
  // the same device.
  EXPECT_EQ(bench.hub.Alarms(31), std::vector<std::string>{});
}

}  // namespace
}  // namespace notification_test::lock_test
