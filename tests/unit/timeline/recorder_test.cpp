// The writers: which point each event becomes, and the lines they log.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/timeline_records_fixture.hpp"

namespace timeline::records_test::recorder_test {
namespace {

using korakit::KoraMessage;
using logging::Level;
using Lines = std::vector<testsupport::LogLine>;
using StrMap = std::map<std::string, std::string>;

// Hands ready-made messages and admin events to the timeline's writers and compares what reaches
// the scripted store, and what is logged, with exact expectations. The two message builders below
// wrap a string map the way each writer receives it, while this one also takes a plain string, for
// the rows where the value has the wrong type. Each writer is called directly through the
// fixture's service, then the log and the recorded write calls are read straight after the call
// returns. One service lives for a whole test, so a test that checks several inputs in turn
// empties both records between them, or earlier lines and points would be counted again.
KoraMessage Message(std::string serv, std::string type, korakit::Value value,
                    std::optional<korakit::Props> props = std::nullopt) {
  KoraMessage m;
  m.Service = std::move(serv);
  m.Interface = std::move(type);
  m.ValueType = std::holds_alternative<StrMap>(value) ? "str_map" : "string";
  m.Value = std::move(value);
  m.Properties = std::move(props);
  return m;
}

KoraMessage Report(StrMap value, std::optional<korakit::Props> props = std::nullopt) {
  return Message("amber_kite", "evt.notification.report", std::move(value), std::move(props));
}

// Carries no properties, so the tags of a custom message can come only from the writer itself.
KoraMessage Custom(StrMap value) {
  return Message("slate_kite", "cmd.timeline.set", std::move(value));
}

using RecordingTest = RecordsTest;

// A report passes three gates before a point is written: the value must be a string map, EventName
// must be present, and DeviceId, if present, must parse as a signed 32-bit number. An absent
// DeviceId is not a failure and is stored as 0. An event name without a row of its own is still
// written, with id 74 and its text in note_en instead of value.
TEST_F(RecordingTest, NotificationReportsBecomePointsWithTheirCatalogueRow) {
  struct Case {
    std::string name;
    KoraMessage msg;
    std::optional<db::Fields> fields;  // nullopt: nothing written
    // Written with empty values where a name is unknown; they go through OnTheWire before the
    // comparison, because line protocol has no empty tag value.
    db::Tags tags;
    // The exact lines in order, from info level up. An absent name is logged but an empty one is
    // not: the first row lacks AreaName and DeviceName and gets a line for each, while the third
    // passes them as "" and gets none.
    Lines lines;
  };
  const db::Tags no_names = {{"room_name", ""}, {"device_name", ""}, {"area_name", ""}};
  // The base is taken by value, so no_names stays unchanged for the next row. Entries in the
  // second map win: room_name "" becomes "Kitchen" in the first row, while device_name and
  // area_name stay "".
  auto with = [](db::Tags base, const db::Tags& more) {
    for (const auto& [k, v] : more) base[k] = v;
    return base;
  };
  // The rejected rows also leave out the names and the text, yet expect a single line each: the
  // writer gives up before it looks for those. 2147483648 is one more than the largest signed
  // 32-bit value, so it gives "value out of range", whereas "abc" gives "invalid syntax".
  const std::vector<Case> cases = {
      {"known event with a property",
       Report({{"EventName", "smoke_detected"},
               {"DeviceId", "12"},
               {"MessageContent", "Smoke!"},
               {"RoomName", "Kitchen"}},
              korakit::Props{{"alias", "front"}}),
       db::Fields{{"device_id", std::int64_t{12}}, {"value", "Smoke!"}, {"type", ""}},
       with(no_names, {{"room_name", "Kitchen"},
                       {"event_id", "6"},
                       {"severity", "2"},
                       {"event_type", "smoke"},
                       {"alias", "front"}}),
       {{Level::kInfo, "[timeline] AreaName missing in kora message eventName=smoke_detected"},
        {Level::kInfo, "[timeline] DeviceName missing in kora message eventName=smoke_detected"},
        {Level::kInfo, "[timeline] New event smoke_detected for 12 saved to DB"}}},
      {"unknown event falls back to the custom message row",
       Report({{"EventName", "no_such_event"},
               {"DeviceId", "12"},
               {"MessageContent", "Smoke!"},
               {"DeviceType", "sensor"},
               {"RoomName", "Kitchen"},
               {"AreaName", "Home"},
               {"DeviceName", "Hall"}}),
       db::Fields{{"note_en", "Smoke!"}, {"device_id", std::int64_t{12}}},
       {{"room_name", "Kitchen"},
        {"device_name", "Hall"},
        {"area_name", "Home"},
        {"event_id", "74"},
        {"severity", "3"},
        {"event_type", "message"}},
       {{Level::kInfo, "[timeline] New event no_such_event for 12 saved to DB"}}},
      {"empty event name finds the empty-name row; no DeviceId gives 0",
       Report({{"EventName", ""},
               {"MessageContent", "x"},
               {"RoomName", ""},
               {"AreaName", ""},
               {"DeviceName", ""}}),
       db::Fields{{"device_id", std::int64_t{0}}, {"value", "x"}, {"type", ""}},
       with(no_names, {{"event_id", "0"}, {"severity", "0"}, {"event_type", ""}}),
       {{Level::kInfo, "[timeline] DeviceId missing in kora msg eventName="},
        {Level::kInfo, "[timeline] New event  for 0 saved to DB"}}},
      {"signed device id",
       Report({{"EventName", "tamper"},
               {"DeviceId", "-7"},
               {"MessageContent", ""},
               {"RoomName", ""},
               {"AreaName", ""},
               {"DeviceName", "D"}}),
       db::Fields{{"device_id", std::int64_t{-7}}, {"value", ""}, {"type", ""}},
       with(
           no_names,
           {{"device_name", "D"}, {"event_id", "12"}, {"severity", "0"}, {"event_type", "tamper"}}),
       {{Level::kInfo, "[timeline] New event tamper for -7 saved to DB"}}},
      {"device id that is not a number",
       Report({{"EventName", "smoke_detected"}, {"DeviceId", "abc"}}),
       std::nullopt,
       {},
       {{Level::kWarning, "[timeline] DeviceId conversion err: parsing \"abc\": invalid syntax"}}},
      {"device id beyond 32 bits",
       Report({{"EventName", "smoke_detected"}, {"DeviceId", "2147483648"}}),
       std::nullopt,
       {},
       {{Level::kWarning,
         "[timeline] DeviceId conversion err: parsing \"2147483648\": value out of range"}}},
      {"no event name",
       Report({{"DeviceId", "1"}}),
       std::nullopt,
       {},
       {{Level::kError,
         "[timeline] EventName missing in kora msg srv=amber_kite type=evt.notification.report"}}},
      {"value that is not a string map",
       Message("amber_kite", "evt.notification.report", std::string("x")),
       std::nullopt,
       {},
       {{Level::kError,
         "[timeline] Add alarm to db err: invalid value=x type=map[string]string exp=string"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    server_->calls.clear();
    t().addAlarmToDb(c.msg);
    EXPECT_EQ(log_.AtLeast(Level::kInfo), c.lines);
    std::vector<db::Point> points = Points();
    // A rejected message must leave no point at all, and the rest of the loop body would
    // dereference the empty optional.
    if (!c.fields) {
      EXPECT_TRUE(points.empty());
      continue;
    }
    // The assertion leaves the whole test when it fails, so points[0] is never read from an empty
    // list; the rows after it do not run then.
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].measurement, "alarm");
    EXPECT_EQ(points[0].fields, *c.fields);
    EXPECT_EQ(points[0].tags, db::fakes::OnTheWire(c.tags));
  }
}

// Properties are laid over the tags the report itself produces, so they can replace even event_id,
// and none of them may cost the event its point. The key "time" gets "_tag" appended until no
// other property holds the result: with time_tag taken, "12:00" ends up under time_tag_tag and
// time_tag keeps "x".
TEST_F(RecordingTest, ReportPropertiesBecomeTagsWithoutLosingTheEvent) {
  // All three names and a valid DeviceId are present, so any difference in tags or warnings
  // between the rows comes from the properties alone.
  const StrMap report = {
      {"EventName", "smoke_detected"}, {"DeviceId", "1"}, {"MessageContent", "m"},
      {"RoomName", "Kitchen"},         {"AreaName", "A"}, {"DeviceName", "D"}};
  struct Case {
    std::string name;
    korakit::Props props;
    db::Tags want;  // on top of the report's own tags
    Lines warnings;
  };
  const std::vector<Case> cases = {
      {"a property replaces one of the six tags",
       {{"room_name", "Garage"}, {"event_id", "99"}},
       {{"room_name", "Garage"}, {"event_id", "99"}},
       {}},
      // The server refuses every point that has a tag named "time".
      {"time is kept under another key", {{"time", "12:00"}}, {{"time_tag", "12:00"}}, {}},
      {"that key lengthened while a property holds it",
       {{"time", "12:00"}, {"time_tag", "x"}},
       {{"time_tag_tag", "12:00"}, {"time_tag", "x"}},
       {}},
      {"a property without a key is left out",
       {{"", "lost"}, {"slot", "2"}},
       {{"slot", "2"}},
       {{Level::kWarning,
         "[timeline] Property without a key left out of event smoke_detected: "
         "lost"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    server_->calls.clear();
    t().addAlarmToDb(Report(report, c.props));
    // The tags the report gives without properties. For the first row the overlay turns room_name
    // into "Garage" and event_id into "99", while severity stays "2" and event_type "smoke":
    // replacing the id tag does not look up another catalogue row.
    db::Tags want = {{"room_name", "Kitchen"}, {"device_name", "D"}, {"area_name", "A"},
                     {"event_id", "6"},        {"severity", "2"},    {"event_type", "smoke"}};
    for (const auto& [k, v] : c.want) want[k] = v;
    std::vector<db::Point> points = Points();
    ASSERT_EQ(points.size(), 1u);
    // Whole maps are compared, so a leftover "time" or an empty key would fail here as well as a
    // missing tag.
    EXPECT_EQ(points[0].tags, want);
    // Counts from warning level up, which leaves out the info line about the saved event.
    EXPECT_EQ(log_.AtLeast(Level::kWarning), c.warnings);
  }
}

// Only message_en is required, and an empty one is refused just like a missing one. A missing
// message_no or sender costs a warning each and is stored as "", while a sender passed as "" is
// stored the same way without a warning. Without EventName the log line shows unknown(id=74) in
// place of the name.
TEST_F(RecordingTest, CustomMessages) {
  struct Case {
    std::string name;
    KoraMessage msg;
    std::optional<db::Fields> fields;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"only the English text",
       Custom({{"message_en", "Hello"}}),
       db::Fields{{"note_en", "Hello"}, {"note_no", ""}, {"user_fullname", ""}},
       {{Level::kWarning, "[timeline] message_no is missing in map[message_en:Hello]"},
        {Level::kWarning, "[timeline] sender is missing in map[message_en:Hello]"},
        {Level::kInfo, "[timeline] New event unknown(id=74) saved to InfluxDB"}}},
      {"everything, an empty sender not logged",
       Custom({{"message_en", "Hi"}, {"message_no", "Hei"}, {"sender", ""}, {"EventName", "n"}}),
       db::Fields{{"note_en", "Hi"}, {"note_no", "Hei"}, {"user_fullname", ""}},
       {{Level::kInfo, "[timeline] New event n saved to InfluxDB"}}},
      {"empty English text",
       Custom({{"message_en", ""}, {"sender", "Ann"}}),
       std::nullopt,
       {{Level::kError, "[timeline] message_en is missing in map[message_en: sender:Ann]"}}},
      {"not a string map",
       Message("slate_kite", "cmd.timeline.set", std::string("x")),
       std::nullopt,
       {{Level::kError,
         "[timeline] Add custom msg err: invalid value=x type=map[string]string exp=string"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    server_->calls.clear();
    t().addCustomMessage(c.msg);
    EXPECT_EQ(log_.AtLeast(Level::kInfo), c.lines);
    std::vector<db::Point> points = Points();
    if (!c.fields) {
      EXPECT_TRUE(points.empty());
      continue;
    }
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].fields, *c.fields);
    // Both written rows share these tags, so they are not part of the case: neither EventName nor
    // sender changes them.
    EXPECT_EQ(points[0].tags,
              (db::Tags{{"event_type", "message"}, {"event_id", "74"}, {"severity", "3"}}));
  }
}

// The arguments are the user's id, full name and the new mode, in that order; three different
// values make a swap show up in the fields.
TEST_F(RecordingTest, ModeSwitch) {
  t().addModeSwitchToDb("u-1", "Ann Lee", "away");
  EXPECT_EQ(log_.AtLeast(Level::kInfo),
            (Lines{{Level::kInfo, "[timeline] New mode switch=away user=Ann Lee"}}));
  std::vector<db::Point> points = Points();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].fields,
            (db::Fields{{"value", "away"}, {"user_fullname", "Ann Lee"}, {"user_uuid", "u-1"}}));
  EXPECT_EQ(points[0].tags,
            (db::Tags{{"event_type", "mode"}, {"event_id", "53"}, {"severity", "1"}}));
}

// Device and room writers take the same event type but keep different parts of it: the device
// point has device_id and a device_name tag, the room point has neither and carries event_type
// instead.
TEST_F(RecordingTest, DeviceAndRoomEvents) {
  AdminEvent named;
  named.User.UID = "u-1";
  named.User.Name.Fullname = "Ann";
  named.Type = "dimmer";
  named.DeviceName = "Lamp";
  named.RoomName = "Hall";
  named.DeviceId = 7;
  named.Val = "40";
  named.Action = "dim_set";
  // Copied once the first event is complete, so the two differ only in the fields reset below.
  AdminEvent unnamed = named;
  unnamed.DeviceName = "";
  // With no device name the log line shows the type instead, hence name=zwave below. The emptied
  // user prints as "{ {}}": an empty id, a space, then the braces around an empty full name.
  unnamed.Type = "zwave";
  unnamed.User = {};

  t().addDeviceEventToDb(named);
  t().addDeviceEventToDb(unnamed);
  EXPECT_EQ(
      log_.AtLeast(Level::kInfo),
      (Lines{{Level::kInfo, "[timeline] New device=Lamp event=dim_set val=40 user={u-1 {Ann}}"},
             {Level::kInfo, "[timeline] New event=dim_set val=40 name=zwave user={ {}}"}}));
  std::vector<db::Point> points = Points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].fields, (db::Fields{{"type", "dimmer"},
                                          {"user_fullname", "Ann"},
                                          {"user_uuid", "u-1"},
                                          {"value", "40"},
                                          {"device_id", std::int64_t{7}}}));
  EXPECT_EQ(
      points[0].tags,
      (db::Tags{
          {"event_id", "65"}, {"device_name", "Lamp"}, {"room_name", "Hall"}, {"severity", "3"}}));

  log_.Clear();
  // Without this the next Points() would return the two device points first, and points[0] would
  // not be the room's.
  server_->calls.clear();
  // Still carries DeviceName "Lamp" and DeviceId 7 from the device event; the exact comparisons
  // below show that the room writer leaves both out of its point.
  AdminEvent room = named;
  room.Type = "bedroom";
  room.Val = "21.50";
  room.Action = "temperature_set";
  t().addRoomEventToDb(room);
  EXPECT_EQ(log_.AtLeast(Level::kInfo),
            (Lines{{Level::kInfo,
                    "[timeline] New room action=temperature_set type=bedroom id=64 val=21.50"}}));
  points = Points();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].fields, (db::Fields{{"type", "bedroom"},
                                          {"user_fullname", "Ann"},
                                          {"user_uuid", "u-1"},
                                          {"value", "21.50"}}));
  EXPECT_EQ(points[0].tags, (db::Tags{{"room_name", "Hall"},
                                      {"event_type", "temperature"},
                                      {"event_id", "64"},
                                      {"severity", "3"}}));
}

// Both writers look up the action before writing, and one they cannot find ends the call with an
// error line and no point.
TEST_F(RecordingTest, AnActionOutsideTheCatalogueIsNotStored) {
  AdminEvent e;
  e.User.UID = "u";
  e.Type = "t";
  e.DeviceName = "d";
  e.RoomName = "r";
  e.DeviceId = 3;
  e.Val = "v";
  e.Action = "no_such_action";
  t().addDeviceEventToDb(e);
  t().addRoomEventToDb(e);
  // The event is printed field by field: user id and name, type, device name, room name, device
  // id, value, action. Every field set above has a different value, so a changed order would show;
  // the full name is left unset and prints as "{}".
  const std::string line =
      "[timeline] alarmNameToType Action err msg={{u {}} t d r 3 v no_such_action}";
  // The same line twice, one from each writer, with no info line about a new event.
  EXPECT_EQ(log_.AtLeast(Level::kInfo), (Lines{{Level::kError, line}, {Level::kError, line}}));
  EXPECT_TRUE(Points().empty());
}

}  // namespace
}  // namespace timeline::records_test::recorder_test
