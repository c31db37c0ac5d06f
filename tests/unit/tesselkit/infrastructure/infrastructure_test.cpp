/*
 * Applies update events to a cache of the hub's data and checks its content, its log lines and its
 * lookups. An event names components and carries their data; only named components are taken over,
 * in the order of the names. Most tests build events with Update, often on top of FullLoad, and
 * compare the cache through the short text Counts makes of it. Remembered alarms and the site
 * identifier come in through calls of their own and have to survive later reloads. Lookups return
 * copies, with an empty record when nothing matches.
 */
#include "tesselkit/infrastructure/infrastructure.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace {

using tesselkit::infrastructure::HubData;
using tesselkit::infrastructure::Infrastructure;
using tesselkit::infrastructure::UpdateEvent;
using tesselkit::model::Device;
using tesselkit::model::Param;
using testsupport::LogCapture;
using testsupport::LogLine;

constexpr auto kInfo = logging::Level::kInfo;
constexpr auto kDebug = logging::Level::kDebug;

Device Dev(std::int32_t id, std::string address = "", std::string group = "",
           std::string topic = "") {
  Device d;
  d.ID = id;
  d.Kora.Adapter = "zw";
  d.Kora.Address = std::move(address);
  d.Kora.Group = std::move(group);
  // Without a topic the device has no service at all, so a lookup by topic has nothing to compare
  // with.
  if (!topic.empty()) d.Service["svc"].Addr = std::move(topic);
  return d;
}

std::vector<tesselkit::model::Room> Rooms(std::vector<std::int32_t> ids) {
  std::vector<tesselkit::model::Room> out(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) out[i].ID = ids[i];
  return out;
}

// `fill` writes straight into the event's parameters. A component that is named but not filled
// stays empty, which for a list means that the cached one is emptied.
UpdateEvent Update(std::vector<std::string> components, const std::function<void(Param&)>& fill) {
  UpdateEvent ev;
  ev.Component = std::move(components);
  fill(ev.TessMsg.Msg.Data.Param);
  return ev;
}

// The full reload the hub link supervisor asks for, with house mode "home".
UpdateEvent FullLoad() {
  // Leaves the cache at "mode=home 1/2/2/0/1", the starting point of the table below.
  return Update({"house", "area", "room", "device", "shortcut"}, [](Param& p) {
    p.House.Mode = "home";
    p.Area.resize(1);
    p.Area[0].ID = 1;
    p.Room = Rooms({10, 11});
    p.Device = {Dev(1), Dev(2)};
    p.Shortcut.resize(1);
    p.Shortcut[0].ID = 100;
  });
}

// The numbers are areas, rooms, devices, things and shortcuts, in that order. State is the house
// mode.
std::string Counts(const HubData& d) {
  return gofmt::Sprintf("mode=%s %d/%d/%d/%d/%d site=%s", d.State, d.Area.size(), d.Room.size(),
                        d.Device.size(), d.Thing.size(), d.Shortcut.size(), d.SiteId);
}

// The mode goes from empty to "home", which counts as a change and puts the line at info level.
// Reloads that leave the mode alone log at debug.
TEST(InfrastructureTest, FullLoadIsAModeChange) {
  LogCapture logs;
  Infrastructure infra;
  infra.ApplyUpdate(FullLoad());
  EXPECT_EQ(Counts(infra.Data()), "mode=home 1/2/2/0/1 site=");
  EXPECT_EQ(logs.All(),
            (std::vector<LogLine>{
                {kInfo, "[infra] [house area room device shortcut] updated mode=home 1/2/2/0/1"}}));
}

// Each case applies one event to a full load. Names are worked through in order until an
// unsupported one: with area, user, room the two areas are taken over, then "user" ends the event,
// so the rooms stay at 2 and no "updated" line follows.
TEST(InfrastructureTest, ComponentApplicationTable) {
  struct Case {
    const char* name;
    UpdateEvent event;
    std::string want_counts;
    std::vector<LogLine> want_logs;
  };
  // "hub" is accepted but changes nothing, even with rooms in the event. An empty house mode is
  // ignored, whereas an empty list replaces the cached one: "shortcut" without data takes the
  // count from 1 to 0.
  const Case cases[] = {
      {"a list is replaced by an empty one when the key is missing",
       Update({"room"}, [](Param&) {}),
       "mode=home 1/0/2/0/1 site=",
       {{kDebug, "[infra] [room] updated mode=home 1/0/2/0/1"}}},
      {"an unsupported component stops the event",
       Update({"area", "user", "room"},
              [](Param& p) {
                p.Area.resize(2);
                p.Room = Rooms({12});
              }),
       "mode=home 2/2/2/0/1 site=",
       {{kInfo, "[infra] Unsupported component user"}}},
      {"an empty house mode changes nothing",
       Update({"house"}, [](Param&) {}),
       "mode=home 1/2/2/0/1 site=",
       {{kDebug, "[infra] [house] updated mode=home 1/2/2/0/1"}}},
      {"the same house mode is no change",
       Update({"house"}, [](Param& p) { p.House.Mode = "home"; }),
       "mode=home 1/2/2/0/1 site=",
       {{kDebug, "[infra] [house] updated mode=home 1/2/2/0/1"}}},
      {"a new house mode is logged at info",
       Update({"house", "hub"}, [](Param& p) { p.House.Mode = "away"; }),
       "mode=away 1/2/2/0/1 site=",
       {{kInfo, "[infra] [house hub] updated mode=away 1/2/2/0/1"}}},
      {"things",
       Update({"thing"}, [](Param& p) { p.Thing.resize(3); }),
       "mode=home 1/2/2/3/1 site=",
       {{kDebug, "[infra] [thing] updated mode=home 1/2/2/3/1"}}},
      {"shortcuts and devices",
       Update({"shortcut", "device"}, [](Param& p) { p.Device = {Dev(3)}; }),
       "mode=home 1/2/1/0/0 site=",
       {{kDebug, "[infra] [shortcut device] updated mode=home 1/2/1/0/0"}}},
      {"hub changes nothing",
       Update({"hub"}, [](Param& p) { p.Room = Rooms({1}); }),
       "mode=home 1/2/2/0/1 site=",
       {{kDebug, "[infra] [hub] updated mode=home 1/2/2/0/1"}}},
      {"an unsupported first name applies nothing",
       Update({"zone", "room"}, [](Param&) {}),
       "mode=home 1/2/2/0/1 site=",
       {{kInfo, "[infra] Unsupported component zone"}}},
  };
  for (const Case& c : cases) {
    Infrastructure infra;
    infra.ApplyUpdate(FullLoad());
    // Starts after the full load, so that only the lines of the case's own event are compared.
    LogCapture logs;
    infra.ApplyUpdate(c.event);
    EXPECT_EQ(Counts(infra.Data()), c.want_counts) << c.name;
    EXPECT_EQ(infra.HouseMode(), infra.Data().State) << c.name;
    EXPECT_EQ(logs.All(), c.want_logs) << c.name;
  }
}

// A reload replaces the device list, but a device that was in the old list keeps its alarms.
TEST(InfrastructureTest, RememberedAlarmsFollowTheDeviceAcrossReloads) {
  LogCapture quiet;
  Infrastructure infra;
  infra.ApplyUpdate(Update({"device"}, [](Param& p) { p.Device = {Dev(7), Dev(8)}; }));
  infra.SetDeviceTempState(7, "smoke_detected");
  infra.SetDeviceTempState(8, "low_battery");

  // Device 7 moves from first to second place and keeps its alarm, so the match is by ID and not
  // by position. The new name shows that the rest of the record comes from the reload.
  infra.ApplyUpdate(Update({"device"}, [](Param& p) {
    p.Device = {Dev(9), Dev(7)};
    p.Device[1].Client.Name = "renamed";
  }));
  EXPECT_EQ(infra.GetDeviceById(7).Alarms, std::vector<std::string>{"smoke_detected"});
  EXPECT_EQ(infra.GetDeviceById(7).Client.Name, "renamed");
  EXPECT_TRUE(infra.GetDeviceById(9).Alarms.empty());

  // Device 8 was missing from one reload: what it remembered is gone.
  infra.ApplyUpdate(Update({"device"}, [](Param& p) { p.Device = {Dev(7), Dev(8)}; }));
  EXPECT_EQ(infra.GetDeviceById(7).Alarms, std::vector<std::string>{"smoke_detected"});
  EXPECT_TRUE(infra.GetDeviceById(8).Alarms.empty());
}

// A new event overwrites, in place, the entries of its own type and is appended when there are
// none. "normal_temperature" takes the place of "high_temperature" and leaves the smoke alarm
// alone.
TEST(InfrastructureTest, SetDeviceTempStateKeepsOneEventPerType) {
  struct Case {
    std::vector<std::string> before;
    std::string event;
    std::vector<std::string> want;
  };
  // Each entry of the type is overwritten and duplicates are not merged: detected and cleared
  // smoke followed by "smoke_cleared" gives the same name twice.
  const Case cases[] = {
      {{"smoke_detected", "high_temperature"},
       "normal_temperature",
       {"smoke_detected", "normal_temperature"}},
      {{"smoke_detected"}, "low_battery", {"smoke_detected", "low_battery"}},
      {{}, "smoke_cleared", {"smoke_cleared"}},
      {{"smoke_detected", "smoke_cleared"}, "smoke_cleared", {"smoke_cleared", "smoke_cleared"}},
      // Names outside the catalogue share the empty type.
      {{"smoke_detected", "mystery"}, "other_mystery", {"smoke_detected", "other_mystery"}},
      {{"smoke_detected"}, "mystery", {"smoke_detected", "mystery"}},
  };
  for (const Case& c : cases) {
    LogCapture quiet;
    Infrastructure infra;
    // A fresh cache has no old device to take alarms from, so the reload's own list stands.
    infra.ApplyUpdate(Update({"device"}, [&](Param& p) {
      // Device 2 is there to show that the event reaches only the device it is meant for.
      p.Device = {Dev(1), Dev(2)};
      p.Device[0].Alarms = c.before;
    }));
    ASSERT_EQ(infra.GetDeviceById(1).Alarms, c.before);

    infra.SetDeviceTempState(1, c.event);
    EXPECT_EQ(infra.GetDeviceById(1).Alarms, c.want) << c.event;
    EXPECT_TRUE(infra.GetDeviceById(2).Alarms.empty());
  }
  // An unknown device: nothing happens.
  Infrastructure infra;
  infra.SetDeviceTempState(5, "smoke_detected");
  // Comparing with a default HubData shows that no device was created for the unknown ID.
  EXPECT_TRUE(infra.Data() == HubData{});
}

// The data holds pairs that only list order can tell apart: two areas with ID 1, and devices 1 and
// 5 with the same address, group and topic. Device 2 has no address, group or topic.
class LookupTest : public testing::Test {
 protected:
  void SetUp() override {
    infra_.ApplyUpdate(Update({"area", "room", "device", "shortcut"}, [](Param& p) {
      p.Area.resize(2);
      p.Area[0].ID = 1;
      p.Area[0].Name = "Ground";
      p.Area[1].ID = 1;
      p.Area[1].Name = "second with the same id";
      p.Room = Rooms({10, 11});
      p.Room[1].Client.Name = "Kitchen";
      p.Shortcut.resize(1);
      p.Shortcut[0].ID = 100;
      p.Device = {
          Dev(1, "5", "ch_2", "/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:5_2"),
          Dev(2),  // no bus address at all, like a legacy device
          Dev(3, "9", "sw"),
          Dev(4, "7", "ch_ch", "/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:7_ch"),
          Dev(5, "5", "ch_2", "/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:5_2"),
      };
    }));
  }
  LogCapture quiet_;
  Infrastructure infra_;
};

// A device's resource address is its group with the first "ch" replaced by its bus address: "ch_2"
// with "5" gives "5_2", and "ch_ch" with "7" gives "7_ch", not "7_7". A group without "ch" stands
// as it is, so "sw" finds device 3.
TEST_F(LookupTest, FirstMatchOrTheEmptyRecord) {
  struct Case {
    const char* what;
    // The lookups run while the table is built. ID 0 is that of an empty record, so it stands for
    // no match; no record in the fixture uses it.
    std::int32_t got_id;
    std::int32_t want_id;
  };
  // Topics are compared as a whole and with letter case, starting at "/rt:dev/". A caller has to
  // cut off the part before that, or nothing is found.
  const Case cases[] = {
      {"by id", infra_.GetDeviceById(3).ID, 3},
      {"by id, none", infra_.GetDeviceById(42).ID, 0},
      {"room", infra_.GetRoomById(11).ID, 11},
      {"room, none", infra_.GetRoomById(12).ID, 0},
      {"area", infra_.GetAreaById(1).ID, 1},
      {"area, none", infra_.GetAreaById(2).ID, 0},
      {"shortcut", infra_.GetShortcutById(100).ID, 100},
      {"shortcut, none", infra_.GetShortcutById(1).ID, 0},
      // The first "ch" of the group stands for the address; the first device in list order wins.
      {"5_2", infra_.GetDeviceByResourceAddr("5_2").ID, 1},
      {"only the first ch", infra_.GetDeviceByResourceAddr("7_ch").ID, 4},
      {"7_7", infra_.GetDeviceByResourceAddr("7_7").ID, 0},
      {"group without ch", infra_.GetDeviceByResourceAddr("sw").ID, 3},
      {"the unreplaced group", infra_.GetDeviceByResourceAddr("ch_2").ID, 0},
      {"exact text only", infra_.GetDeviceByResourceAddr("5_2 ").ID, 0},
      // No address is no device, not the first device that has none.
      {"empty address", infra_.GetDeviceByResourceAddr("").ID, 0},
      {"topic", infra_.GetDeviceByTopic("/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:5_2").ID, 1},
      {"topic 2", infra_.GetDeviceByTopic("/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:7_ch").ID, 4},
      {"topic with the part before /rt:dev/",
       infra_.GetDeviceByTopic("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:5_2").ID, 0},
      {"topic in other letter case",
       infra_.GetDeviceByTopic("/rt:dev/rn:zw/ad:1/sv:Sensor_temp/ad:5_2").ID, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got_id, c.want_id) << c.what;
  // The names tell the two areas with ID 1 apart: the first in the list wins.
  EXPECT_EQ(infra_.GetAreaById(1).Name, "Ground");
  // The whole record is compared, since an ID of 0 alone would not show that the other fields are
  // empty too.
  EXPECT_TRUE(infra_.GetDeviceById(42) == Device{});
  EXPECT_TRUE(infra_.GetDeviceByResourceAddr("") == Device{});
}

// Changes the returned device, room and whole data set, then reads them again. Callers may
// therefore alter or keep what they get without touching the cache, but they also do not see later
// updates in it.
TEST_F(LookupTest, LookupsHandOutCopies) {
  Device d = infra_.GetDeviceById(1);
  d.Client.Name = "changed";
  d.Service.clear();
  HubData data = infra_.Data();
  data.Device.clear();
  data.Room[1].Client.Name = "changed";
  tesselkit::model::Room room = infra_.GetRoomById(11);
  room.Client.Name = "changed";

  EXPECT_EQ(infra_.GetDeviceById(1).Client.Name, "");
  EXPECT_EQ(infra_.GetDeviceById(1).Service.size(), 1U);
  EXPECT_EQ(infra_.Data().Device.size(), 5U);
  EXPECT_EQ(infra_.GetRoomById(11).Client.Name, "Kitchen");
}

// The site identifier comes straight from the site watcher on the event loop, between the
// reloads the hub core client applies there; neither undoes the other.
TEST(ApplyTest, ReloadsAndSiteIdentifiersKeepEachOther) {
  LogCapture logs;
  Infrastructure infra;
  infra.ApplyUpdate(FullLoad());
  // Set between two reloads, so the final text shows both directions: the room reload keeps the
  // identifier, and the identifier leaves mode and counts as they were.
  infra.UpdateSiteId("site-1");
  infra.ApplyUpdate(Update({"room"}, [](Param& p) { p.Room = Rooms({1, 2, 3}); }));
  EXPECT_EQ(logs.Count("[infra] [room] updated mode=home 1/3/2/0/1"), 1);
  EXPECT_EQ(logs.Count("[infra] Site ID is updated to site-1"), 1);
  EXPECT_EQ(Counts(infra.Data()), "mode=home 1/3/2/0/1 site=site-1");
}

}  // namespace
