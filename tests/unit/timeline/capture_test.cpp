/*
 * Drives the capture of hub traffic: a request waits in a buffer until a later notification pairs
 * with it and becomes a stored point carrying the requesting user. Tests send frames through
 * processTessMessage, move the manual clock, then check the points, the log and the requests left.
 * Age limits the pairing: under one second for mode, room and device edit notifications, under two
 * minutes for device changes. Make gives a table case new parts and an empty log, but the fake
 * server keeps earlier points, so many cases count writes from a saved start.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "unit/timeline/capture_fixture.hpp"

namespace timeline::capture_test {
namespace {

using logging::Level;

json Device(int id, const std::string& name, const std::string& type = "light") {
  return {{"id", id}, {"client", {{"name", name}}}, {"type", {{"type", type}}}};
}

// The id is a parameter because it tells a mode switch from other hub notifications: "learning"
// and the number 5 must not count as one.
tesselkit::model::TesselMsg ModeNotification(const std::string& mode, json id = "mode") {
  return Notification("set", "hub", {{"current", mode}, {"prev", "home"}}, {{"id", id}});
}

// Takes the changes apart from the device's own record, so a test can vary them, for instance
// dimValue 40 against "40", while the device stays the same.
tesselkit::model::TesselMsg DeviceNotification(json device, json changes) {
  return Notification("set", "device", device, {{"changes", changes}});
}

// A request takes one of three paths. It is buffered to wait for a notification, recorded at once
// because nothing later has to confirm it, or ignored. The component alone decides for "mode",
// while room and device also depend on the command: "edit" buffers for a device but not for a
// room.
TEST_F(CaptureTest, RequestsAreBufferedOrRecordedAtOnceByCommandAndComponent) {
  struct Case {
    std::string cmd, component;
    json param;
    std::size_t buffered;
    std::string event;  // recorded at once; empty: nothing
    std::string device_name, value, type;
  };
  const json lamp = {{"device", {Device(5, "Lamp")}}};
  // In the inclusion row the request names "Lamp", yet the expected device name is empty; only the
  // exclusion row takes the name from the request.
  const std::vector<Case> cases = {
      {"set", "mode", {}, 1, "", "", "", ""},
      {"get", "mode", {}, 1, "", "", "", ""},  // any command of "mode"
      {"add", "room", {}, 1, "", "", "", ""},
      {"set", "room", {}, 1, "", "", "", ""},
      {"delete", "room", {}, 1, "", "", "", ""},
      {"edit", "room", {}, 0, "", "", "", ""},
      {"set", "device", lamp, 1, "", "", "", ""},
      {"edit", "device", lamp, 1, "", "", "", ""},
      {"get", "device", lamp, 0, "", "", "", ""},
      {"set", "hub", {}, 0, "", "", "", ""},
      {"get", "shortcut", {}, 0, "", "", "", ""},
      {"add", "device", lamp, 0, "device_inclusion", "", "", ""},
      {"delete", "device", lamp, 0, "device_exclusion", "Lamp", "", ""},
      {"set",
       "shortcut",
       {{"shortcut", {{{"id", 2}, {"client", {{"name", "Evening"}}}}}}},
       0,
       "shortcut_set",
       "",
       "Evening",
       "shortcut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.component);
    auto t = Make();
    // The server outlives the parts made for each case, so points of earlier cases are still in
    // Writes() and have to be cut off the front before counting.
    const std::size_t before = Writes().size();
    t->processTessMessage(Request(c.cmd, c.component, c.param));
    EXPECT_EQ(t->reqBufferSize(), c.buffered);
    std::vector<Stored> writes = Writes();
    writes.erase(writes.begin(), writes.begin() + before);
    if (c.event.empty()) {
      EXPECT_TRUE(writes.empty());
      continue;
    }
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].Tag("event_id"), IdOf(c.event));
    EXPECT_EQ(writes[0].Tag("device_name"), c.device_name);
    EXPECT_EQ(writes[0].Text("value"), c.value);
    EXPECT_EQ(writes[0].Text("type"), c.type);
    // Request is called without a user here, so the helper's default sender is what must reach the
    // point.
    EXPECT_EQ(writes[0].Text("user_fullname"), "Ann");
    EXPECT_EQ(writes[0].Text("user_uuid"), "u1");
  }
}

// Three requests give only two points: the delete with an empty device list has nothing to record
// and ends in a warning.
TEST_F(CaptureTest, InclusionAndExclusionRequestsLogTheirRecords) {
  auto t = Make();
  t->processTessMessage(Request("add", "device"));
  t->processTessMessage(Request("delete", "device", {{"device", {Device(5, "Lamp")}}}));
  t->processTessMessage(Request("delete", "device", {{"device", json::array()}}));
  const std::vector<std::string> info = Messages(Level::kInfo);
  EXPECT_EQ(std::count(info.begin(), info.end(), "[timeline] Device inclusion report stored"), 1);
  EXPECT_EQ(std::count(info.begin(), info.end(), "[timeline] Device exclusion report stored"), 1);
  EXPECT_EQ(Messages(Level::kWarning),
            std::vector<std::string>{"[timeline] Device delete request with empty device list"});
  EXPECT_EQ(Writes().size(), 2u);
}

// The inner data is a mode request that would be buffered if the type were "request". With
// "response" or an empty type it must neither enter the buffer nor write a point.
TEST_F(CaptureTest, MessagesOfOtherTypesAreOnlyLogged) {
  auto t = Make();
  t->processTessMessage(Frame("response", {{"cmd", "set"}, {"component", "mode"}}));
  t->processTessMessage(Frame("", {{"cmd", "set"}, {"component", "mode"}}));
  EXPECT_EQ(Messages(Level::kWarning),
            (std::vector<std::string>{
                "[timeline] Unsupported Tessel message type=response src=app dst=hub",
                "[timeline] Unsupported Tessel message type= src=app dst=hub"}));
  EXPECT_EQ(t->reqBufferSize(), 0u);
  EXPECT_TRUE(Writes().empty());
}

// A mode switch is recorded whether or not a request explains it; the request only adds the user.
// The limits are exact: at 999ms Ann is named and her request is used up, at 1000ms the user is
// empty but the request stays buffered, and at 120s it is removed as well.
TEST_F(CaptureTest, AModeSwitchTakesTheUserOfARequestYoungerThanASecond) {
  struct Case {
    std::optional<std::chrono::milliseconds> request_age;  // none: no request at all
    std::string user;
    std::size_t left;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", 0}, {500ms, "Ann", 0}, {999ms, "Ann", 0}, {1000ms, "", 1},
      {30s, "", 1},          {119999ms, "", 1}, {120s, "", 0},
  };
  for (const Case& c : cases) {
    // -1 marks the case without a request, which no real age can produce.
    SCOPED_TRACE(c.request_age ? c.request_age->count() : -1);
    auto t = Make();
    const std::size_t before = Writes().size();
    if (c.request_age) {
      t->processTessMessage(Request("set", "mode", {{"current", "away"}}));
      Advance(*c.request_age);
    }
    t->processTessMessage(ModeNotification("away"));
    const std::vector<Stored> writes = Writes();
    ASSERT_EQ(writes.size(), before + 1);
    const Stored& w = writes.back();
    EXPECT_EQ(w.Tag("event_id"), IdOf("home_mode_changed"));
    EXPECT_EQ(w.Text("value"), "away");
    EXPECT_EQ(w.Text("user_fullname"), c.user);
    // Without a pairing both user fields must be empty, the identifier as well as the name.
    EXPECT_EQ(w.Text("user_uuid"), c.user.empty() ? "" : "u1");
    EXPECT_EQ(t->reqBufferSize(), c.left);
  }
}

// One notification can use up several requests, and each gives its own point. Here Ann's request
// is 401ms old and Bob's 201ms when the switch arrives, so both count, and only the room request
// is left.
TEST_F(CaptureTest, EveryModeRequestOfTheLastSecondGivesItsOwnSwitch) {
  auto t = Make();
  t->processTessMessage(Request("set", "mode", {}, User("u1", "Ann")));
  Advance(200ms);
  t->processTessMessage(Request("set", "mode", {}, User("u2", "Bob")));
  Advance(1ms);  // requests are keyed by their arrival time
  // A room request is not the mode's to take, however young.
  t->processTessMessage(Request("set", "room"));
  Advance(200ms);
  t->processTessMessage(ModeNotification("night"));

  std::vector<std::string> users;
  for (const Stored& w : Writes()) users.push_back(w.Text("user_fullname"));
  // Sorted because the order of the two points is not part of what is checked.
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_EQ(t->reqBufferSize(), 1u);
}

// The waiting mode request shows that none of these four notifications is taken for a switch: it
// would be used up, and a point written, if one were.
TEST_F(CaptureTest, HubNotificationsOtherThanTheModeAreNotSwitches) {
  auto t = Make();
  t->processTessMessage(Request("set", "mode"));
  t->processTessMessage(ModeNotification("away", "learning"));
  t->processTessMessage(ModeNotification("away", 5));
  t->processTessMessage(Notification("get", "room"));
  t->processTessMessage(Notification("add", "device", Device(5, "Lamp")));
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(t->reqBufferSize(), 1u);
}

// Two device requests wait at once. The change to 40 on device 5 must find Ann's request, 2
// seconds old, and leave Bob's for device 6 in the buffer even though his is newer. The point
// mixes both sources: the user and the room come from the request, while the type "dimmer" comes
// from the notification, as the request said "light".
TEST_F(CaptureTest, ADimmerChangeIsPairedOnlyWithTheRequestThatAskedForIt) {
  auto t = Make();
  t->processTessMessage(Request("set", "device",
                                {{"device", {Device(5, "Lamp")}},
                                 {"room", {{{"id", 3}, {"client", {{"name", "Kitchen"}}}}}},
                                 {"dimValue", 40}},
                                User("u1", "Ann")));
  Advance(1s);
  t->processTessMessage(Request(
      "set", "device", {{"device", {Device(6, "Spot")}}, {"dimValue", 70}}, User("u2", "Bob")));
  Advance(1s);
  t->processTessMessage(DeviceNotification(Device(5, "Lamp", "dimmer"), {{"dimValue", 40}}));

  const std::vector<Stored> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].Tag("event_id"), IdOf("dim_set"));
  EXPECT_EQ(writes[0].Text("value"), "40");
  EXPECT_EQ(writes[0].Text("user_fullname"), "Ann");
  EXPECT_EQ(writes[0].Text("type"), "dimmer");
  EXPECT_EQ(writes[0].Tag("device_name"), "Lamp");
  EXPECT_EQ(writes[0].Tag("room_name"), "Kitchen");
  // The identifier is stored as a 64-bit integer and not as text, so Text() would answer "<not
  // text>" for it.
  EXPECT_EQ(writes[0].fields.at("device_id"), db::FieldValue(std::int64_t{5}));
  EXPECT_EQ(t->reqBufferSize(), 1u);

  const std::vector<std::string> info = Messages(Level::kInfo);
  EXPECT_EQ(std::count(info.begin(), info.end(), "[timeline] dim_set"), 1);
  EXPECT_EQ(std::count(info.begin(), info.end(), "[timeline] Ann triggered 40"), 1);
  EXPECT_EQ(std::count(info.begin(), info.end(),
                       "[timeline] Unsupported evt type=notify src=app dst=hub"),
            1);
}

// Numbers are cut toward zero before they are compared, so 49.9 matches a requested position of 49
// but 50.0 does not. A change of -0.7 becomes 0 and pairs with a request that names no position.
// Shutter states must agree with the requested movement: "closed" pairs with "closing" but not
// with "opening". Auto-lock needs no counterpart in the request, only the exact text "on" or
// "off".
TEST_F(CaptureTest, DeviceChangesAreMatchedAgainstTheRequest) {
  struct Case {
    std::string name;
    json request;  // the request's parameters besides the device
    json changes;
    std::string event;  // empty: nothing recorded
    std::string value;
  };
  const std::vector<Case> cases = {
      {"position cut toward zero", {{"position", 49}}, {{"position", 49.9}}, "shutter_set", "49"},
      {"position off by one", {{"position", 49}}, {{"position", 50.0}}, "", ""},
      {"negative fraction cuts to 0", json::object(), {{"position", -0.7}}, "shutter_set", "0"},
      {"dim value", {{"dimValue", 40}}, {{"dimValue", 40}}, "dim_set", "40"},
      {"dim value as text", {{"dimValue", 40}}, {{"dimValue", "40"}}, "", ""},
      {"huge number", {{"dimValue", 40}}, {{"dimValue", 1e300}}, "", ""},
      {"auto-lock on", json::object(), {{"autoLock", "on"}}, "autolock_on", ""},
      {"auto-lock off", json::object(), {{"autoLock", "off"}}, "autolock_off", ""},
      {"auto-lock other text", json::object(), {{"autoLock", "ON"}}, "", ""},
      {"shutter closed",
       {{"moveState", "closing"}},
       {{"shutterState", "closed"}},
       "shutter_closed",
       "closed"},
      {"shutter opened",
       {{"moveState", "opening"}},
       {{"shutterState", "open"}},
       "shutter_opened",
       "open"},
      {"shutter closed while opening",
       {{"moveState", "opening"}},
       {{"shutterState", "closed"}},
       "",
       ""},
      {"unknown change", json::object(), {{"power", "on"}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Make();
    const std::size_t before = Writes().size();
    json param = c.request;
    param["device"] = json::array({Device(5, "Blind", "blinds")});
    t->processTessMessage(Request("set", "device", param));
    Advance(90s);  // shutters take their time: any age below two minutes pairs
    t->processTessMessage(DeviceNotification(Device(5, "Blind", "blinds"), c.changes));
    std::vector<Stored> writes = Writes();
    writes.erase(writes.begin(), writes.begin() + before);
    // A change that does not match leaves the request waiting, since a later notification may
    // still answer it; a match removes it.
    if (c.event.empty()) {
      EXPECT_TRUE(writes.empty());
      EXPECT_EQ(t->reqBufferSize(), 1u);
      continue;
    }
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].Tag("event_id"), IdOf(c.event));
    EXPECT_EQ(writes[0].Text("value"), c.value);
    EXPECT_EQ(t->reqBufferSize(), 0u);
  }
}

// The device notification names no room, so the room can only come from the request. With exactly
// one room its client name is used, or its type when it has no name. Two rooms leave the choice
// open, so the tag stays empty, as it does for none.
TEST_F(CaptureTest, TheRoomOfADeviceEventComesFromARequestNamingOneRoom) {
  struct Case {
    json rooms;
    std::string room_name;
  };
  const std::vector<Case> cases = {
      {json::array({{{"id", 3}, {"client", {{"name", "Kitchen"}}}, {"type", "kitchen"}}}),
       "Kitchen"},
      {json::array({{{"id", 3}, {"type", "kitchen"}}}), "kitchen"},
      {json::array({{{"id", 3}, {"type", "kitchen"}}, {{"id", 4}, {"type", "hall"}}}), ""},
      {json::array(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rooms.dump());
    auto t = Make();
    const std::size_t before = Writes().size();
    t->processTessMessage(
        Request("set", "device", {{"device", {Device(5, "Lock")}}, {"room", c.rooms}}));
    t->processTessMessage(DeviceNotification(Device(5, "Lock"), {{"autoLock", "on"}}));
    const std::vector<Stored> writes = Writes();
    ASSERT_EQ(writes.size(), before + 1);
    EXPECT_EQ(writes.back().Tag("room_name"), c.room_name);
  }
}

// The auto-lock change would pair with the lamp request if that were younger. At exactly 120
// seconds the request is too old, and the same pass also removes the mode request, although a
// device change could never use it.
TEST_F(CaptureTest, DeviceRequestsOfTwoMinutesAreDroppedByTheNextDeviceChange) {
  auto t = Make();
  t->processTessMessage(Request("set", "device", {{"device", {Device(5, "Lamp")}}}));
  t->processTessMessage(Request("set", "mode"));  // any component goes
  Advance(120s);
  t->processTessMessage(DeviceNotification(Device(5, "Lamp"), {{"autoLock", "on"}}));
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(t->reqBufferSize(), 0u);
}

// The warning is raised while going through the buffer, so two waiting requests give the same
// warning twice. Neither request is used up, because the notification could not be compared with
// them.
TEST_F(CaptureTest, NotificationsWithoutTheirObjectAreWarnedAboutPerRequest) {
  struct Case {
    std::string component;
    std::string notify_cmd;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"device", "set", "[timeline] deviceEvent: no devices in notify params"},
      {"room", "add", "[timeline] roomAdministration: no rooms in notify params"},
      {"room", "set", "[timeline] roomAdministration: no rooms in notify params"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notify_cmd + " " + c.component);
    auto t = Make();
    t->processTessMessage(Request("set", c.component));
    // Requests are keyed by arrival time, so without this step the second could not be relied on
    // to sit beside the first in the buffer.
    Advance(1ms);
    t->processTessMessage(Request("set", c.component));
    // Built by hand: a decoded frame always holds the object it notifies about.
    tesselkit::model::TesselMsg notify;
    notify.Msg.Type = "notify";
    notify.Msg.Data.Cmd = c.notify_cmd;
    notify.Msg.Data.Component = c.component;
    t->processTessMessage(notify);
    EXPECT_EQ(Messages(Level::kWarning), (std::vector<std::string>{c.warning, c.warning}));
    EXPECT_EQ(t->reqBufferSize(), 2u);
    EXPECT_TRUE(Writes().empty());
  }
}

// Leaves "room" out altogether when no rooms are given. The device is always "Lamp" with id 5, so
// a notification for device 5 under another name means a rename.
json EditRequest(json rooms = json::array()) {
  json param = {{"device", {Device(5, "Lamp")}}};
  if (!rooms.empty()) param["room"] = rooms;
  return param;
}

// The two names come from different messages: the request still holds the old name, "Lamp", which
// becomes the value, and the notification brings the new one, "Desk lamp", which becomes the
// device name.
TEST_F(CaptureTest, ARenameWithinASecondIsRecordedWithTheOldNameAsValue) {
  auto t = Make();
  t->processTessMessage(Request("edit", "device", EditRequest()));
  Advance(400ms);
  t->processTessMessage(Notification("edit", "device", Device(5, "Desk lamp")));

  const std::vector<Stored> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].Tag("event_id"), IdOf("device_renamed"));
  EXPECT_EQ(writes[0].Tag("device_name"), "Desk lamp");
  EXPECT_EQ(writes[0].Text("value"), "Lamp");
  EXPECT_EQ(writes[0].Text("type"), "light");
  EXPECT_EQ(writes[0].Text("user_fullname"), "Ann");
  EXPECT_EQ(writes[0].fields.at("device_id"), db::FieldValue(std::int64_t{5}));
  const std::vector<std::string> info = Messages(Level::kInfo);
  EXPECT_EQ(
      std::count(info.begin(), info.end(), "[timeline] Ann RENAMED device from Lamp to Desk lamp"),
      1);
  EXPECT_EQ(t->reqBufferSize(), 0u);
}

// Nothing may be written in any of these cases; what differs is whether the request survives.
// Requests a second old are removed whatever their component, while younger ones that do not fit
// stay. With an unchanged name the room is compared next, which is why a request without rooms
// gives a warning. A request room of 0 counts as no room, so it is not a move to room 2.
TEST_F(CaptureTest, RenameNotificationsLeaveOrDropRequestsThatDoNotRename) {
  struct Case {
    std::string name;
    tesselkit::model::TesselMsg request;
    std::chrono::milliseconds age;
    tesselkit::model::TesselMsg notification;
    std::size_t left;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"same name, no room to compare",
       Request("edit", "device", EditRequest()),
       100ms,
       Notification("edit", "device", Device(5, "Lamp")),
       1,
       {"[timeline] deviceAdministration: no rooms in request params"}},
      {"a second old",
       Request("edit", "device", EditRequest()),
       1000ms,
       Notification("edit", "device", Device(5, "Desk lamp")),
       0,
       {}},
      {"any component a second old",
       Request("set", "mode"),
       1000ms,
       Notification("edit", "device", Device(5, "Desk lamp")),
       0,
       {}},
      {"not an edit",
       Request("set", "device", EditRequest()),
       100ms,
       Notification("edit", "device", Device(5, "Desk lamp")),
       1,
       {}},
      {"no devices",
       Request("edit", "device", {{"device", json::array()}}),
       100ms,
       Notification("edit", "device", Device(5, "Desk lamp")),
       1,
       {"[timeline] deviceAdministration: no devices in request params"}},
      {"same room",
       Request("edit", "device", EditRequest({{{"id", 2}}})),
       100ms,
       Notification("edit", "room", {{"id", 2}, {"client", {{"name", "Hall"}}}}),
       1,
       {}},
      {"request room 0",
       Request("edit", "device", EditRequest({{{"id", 0}}})),
       100ms,
       Notification("edit", "room", {{"id", 2}, {"client", {{"name", "Hall"}}}}),
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Make();
    const std::size_t before = Writes().size();
    t->processTessMessage(c.request);
    Advance(c.age);
    // Clears the log after the request, so that the warnings compared below come from the
    // notification alone.
    log_.Clear();
    t->processTessMessage(c.notification);
    EXPECT_EQ(Writes().size(), before);
    EXPECT_EQ(t->reqBufferSize(), c.left);
    EXPECT_EQ(Messages(Level::kWarning), c.warnings);
  }
}

// A move shows up as a room edit: the request names room 3, the notification is about room 2, and
// the difference makes it a move. The stored room is the notification's. Its client name is only
// spaces, so the alias "Hall" is used.
TEST_F(CaptureTest, ARoomEditMovesADeviceWhoseRequestNamesAnotherRoom) {
  auto t = Make();
  t->processTessMessage(Request("edit", "device", EditRequest({{{"id", 3}}})));
  Advance(300ms);
  t->processTessMessage(
      Notification("edit", "room", {{"id", 2}, {"client", {{"name", "  "}}}, {"alias", "Hall"}}));

  const std::vector<Stored> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].Tag("event_id"), IdOf("device_moved"));
  EXPECT_EQ(writes[0].Tag("device_name"), "Lamp");
  EXPECT_EQ(writes[0].Tag("room_name"), "Hall");
  EXPECT_EQ(writes[0].Text("value"), "");
  const std::vector<std::string> info = Messages(Level::kInfo);
  EXPECT_EQ(std::count(info.begin(), info.end(), "[timeline] Ann MOVED device to Hall"), 1);
  EXPECT_EQ(t->reqBufferSize(), 0u);
}

// Each request is 900ms old, just inside the limit, and is used up. Room data comes from the
// notification, so an added room is stored as "Den" although the request said "Kitchen"; only a
// delete falls back to the request's name. Temperatures are written with two decimals: 21.5 gives
// "21.50" and 19.999 rounds to "20.00".
TEST_F(CaptureTest, RoomNotificationsTakeARoomRequestOfTheLastSecond) {
  struct Case {
    std::string name;
    tesselkit::model::TesselMsg request;
    tesselkit::model::TesselMsg notification;
    std::string event, room_name, type, value;
  };
  const json kitchen = {{"room", {{{"id", 4}, {"client", {{"name", "Kitchen"}}}, {"alias", "k"}}}}};
  const std::vector<Case> cases = {
      // A deleted room's notification carries no name: the request's is taken.
      {"deleted", Request("delete", "room", kitchen), Notification("delete", "room", {{"id", 4}}),
       "room_deleted", "Kitchen", "", ""},
      {"added", Request("add", "room", kitchen),
       Notification("add", "room", {{"id", 4}, {"client", {{"name", "Den"}}}, {"type", "den"}}),
       "room_added", "Den", "den", ""},
      {"temperature", Request("set", "room", kitchen),
       Notification("set", "room",
                    {{"id", 4},
                     {"client", {{"name", "Living"}}},
                     {"type", "living"},
                     {"param", {{"heating", {{"desired", 21.5}}}}}}),
       "temperature_set", "Living", "living", "21.50"},
      {"temperature rounded", Request("set", "room"),
       Notification("set", "room", {{"id", 4}, {"param", {{"heating", {{"desired", 19.999}}}}}}),
       "temperature_set", "", "", "20.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Make();
    const std::size_t before = Writes().size();
    t->processTessMessage(c.request);
    Advance(900ms);
    t->processTessMessage(c.notification);
    const std::vector<Stored> writes = Writes();
    ASSERT_EQ(writes.size(), before + 1);
    const Stored& w = writes.back();
    EXPECT_EQ(w.Tag("event_id"), IdOf(c.event));
    EXPECT_EQ(w.Tag("room_name"), c.room_name);
    EXPECT_EQ(w.Text("type"), c.type);
    EXPECT_EQ(w.Text("value"), c.value);
    EXPECT_EQ(w.Text("user_fullname"), "Ann");
    EXPECT_EQ(t->reqBufferSize(), 0u);
  }
}

// The warning appears on the normal path of a temperature set, not on a failure. The user is
// printed in the %v form of the record, the identifier followed by the nested name.
TEST_F(CaptureTest, ATemperatureSetWarnsWithTheRequestsUser) {
  auto t = Make();
  t->processTessMessage(Request("set", "room"));
  t->processTessMessage(Notification("set", "room", {{"id", 4}}));
  EXPECT_EQ(Messages(Level::kWarning),
            std::vector<std::string>{"[timeline] Tessel sent this as user data: {u1 {Ann}}"});
}

// Unlike a device edit, a room notification removes only old room requests: the mode request stays
// even at 5 seconds. A young delete request without a room stays too, with a warning, as there is
// no name to record.
TEST_F(CaptureTest, RoomRequestsThatCannotBePairedAreDroppedOrKept) {
  struct Case {
    std::string name;
    tesselkit::model::TesselMsg request;
    std::chrono::milliseconds age;
    std::size_t left;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"a second old", Request("delete", "room", {{"room", {{{"id", 4}}}}}), 1000ms, 0, {}},
      {"no room to name it",
       Request("delete", "room"),
       100ms,
       1,
       {"[timeline] roomAdministration: no rooms in request params for delete"}},
      {"not a room request", Request("set", "mode"), 5000ms, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Make();
    const std::size_t before = Writes().size();
    t->processTessMessage(c.request);
    Advance(c.age);
    t->processTessMessage(Notification("delete", "room", {{"id", 4}}));
    EXPECT_EQ(Writes().size(), before);
    EXPECT_EQ(t->reqBufferSize(), c.left);
    EXPECT_EQ(Messages(Level::kWarning), c.warnings);
  }
}

// Blank means only white space, tabs included, and then the alias is used. A name with other
// characters is returned untrimmed, so " Den " keeps its spaces. With several rooms the first one
// decides.
TEST_F(CaptureTest, RoomNameIsTheClientNameUnlessItIsBlank) {
  struct Case {
    json rooms;
    std::string want;
  };
  const std::vector<Case> cases = {
      {json::array(), ""},
      {{{{"client", {{"name", " Den "}}}, {"alias", "d"}}}, " Den "},
      {{{{"client", {{"name", " \t"}}}, {"alias", "d"}}}, "d"},
      {{{{"alias", "d"}}}, "d"},
      {{{{"client", {{"name", "A"}}}}, {{"client", {{"name", "B"}}}}}, "A"},
  };
  for (const Case& c : cases) {
    tesselkit::model::Msg msg;
    // The decoder returns an error object that is false on success, so this stops the test if the
    // table's JSON does not decode.
    ASSERT_FALSE(json_decode::DecodeText(c.rooms.dump(), msg.Data.Param.Room));
    EXPECT_EQ(Capture::roomName(msg), c.want) << c.rooms.dump();
  }
}

// The sources are tried in order: the name in the request, then the cached shortcut with that id,
// then the number itself. A fraction is cut, so 7.9 is reported as 7. The last id is 2^32 + 3:
// squeezed into 32 bits it would become 3 and wrongly find the cached "Night", so the full number
// must appear in the text.
TEST_F(CaptureTest, AShortcutIsNamedByTheRequestTheCacheOrItsNumber) {
  struct Case {
    std::string name;
    json param;
    json id;  // the data's "id"; null: none
    std::string want;
  };
  const std::vector<Case> cases = {
      {"named in the request",
       {{"shortcut", {{{"id", 2}, {"client", {{"name", "Evening"}}}}}}},
       7,
       "Evening"},
      {"unknown to the cache", json::object(), 7, "shortcut id=7"},
      {"fraction cut", json::object(), 7.9, "shortcut id=7"},
      {"cached", json::object(), 3, "Night"},
      {"empty name in the request", {{"shortcut", {{{"id", 3}}}}}, 3, "Night"},
      {"beyond the identifier range", json::object(), 4294967299.0, "shortcut id=4294967299"},
  };
  // Filled once before the loop, because the cache belongs to the fixture and is shared by the
  // parts made for each case.
  Cache("shortcut", {{{"id", 3}, {"client", {{"name", "Night"}}}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Make();
    const std::size_t before = Writes().size();
    json data = {{"cmd", "set"}, {"component", "shortcut"}, {"param", c.param}};
    // The id sits beside "param" in the data, not inside it, and a null in the table means the key
    // is left out.
    if (!c.id.is_null()) data["id"] = c.id;
    t->processTessMessage(Frame("request", data, User("u1", "Ann")));
    const std::vector<Stored> writes = Writes();
    ASSERT_EQ(writes.size(), before + 1);
    EXPECT_EQ(writes.back().Tag("event_id"), IdOf("shortcut_set"));
    EXPECT_EQ(writes.back().Text("value"), c.want);
    EXPECT_EQ(writes.back().Text("type"), "shortcut");
    EXPECT_EQ(writes.back().Text("user_fullname"), "Ann");
  }
}

// An id must be a JSON number: the text "7" is treated like a missing id, and no point is written
// because there is nothing to name the shortcut by.
TEST_F(CaptureTest, AShortcutWithoutNameOrNumberIsOnlyWarnedAbout) {
  for (const json& id : {json(), json("7")}) {
    SCOPED_TRACE(id.dump());
    auto t = Make();
    json data = {{"cmd", "set"}, {"component", "shortcut"}};
    if (!id.is_null()) data["id"] = id;
    t->processTessMessage(Frame("request", data));
    const std::vector<std::string> warnings = Messages(Level::kWarning);
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 can only match at the start, so this checks the beginning of the
    // message. The middle of the printed record is left unchecked, and the next check looks for
    // its closing part.
    EXPECT_EQ(warnings[0].rfind("<Timeline> Shortcut action empty msg={{request app hub ", 0), 0u)
        << warnings[0];
    EXPECT_NE(warnings[0].find(" 0 shortcut_set}"), std::string::npos) << warnings[0];
    EXPECT_TRUE(Writes().empty());
  }
}

}  // namespace
}  // namespace timeline::capture_test
