/*
 * Resolves incoming messages to devices held in a cache. The fixture fills an Infrastructure
 * through one update, a Client gives access to it, and a DeviceProvider built on that client picks
 * a lookup strategy from the message's legacy identifier or service name. A message that matches
 * nothing yields an empty Device, whose ID is 0. Further tests cover the cutting of topics and the
 * client's direct forwarding to the cache.
 */
#include "devices/device_provider.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/hub_view.hpp"
#include "tesselkit/infrastructure/infrastructure.hpp"

namespace {

using devices::DeviceProvider;
using devices::NewDeviceProvider;
using tesselkit::infrastructure::Infrastructure;
using tesselkit::infrastructure::UpdateEvent;
using tesselkit::model::Device;

// Builds a device with a single service entry, whose address is the topic that topic lookups match
// against.
Device Dev(std::int32_t id, std::int32_t room, std::string addr, std::string group,
           std::string topic) {
  Device d;
  d.ID = id;
  d.Room = room;
  d.Kora.Address = std::move(addr);
  d.Kora.Group = std::move(group);
  d.Service["svc"].Addr = std::move(topic);
  return d;
}

// A cache with areas, rooms and devices; device 12 is the legacy one, device 0 exists only in
// the table where a test says so.
class DeviceResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UpdateEvent ev;
    ev.Component = {"area", "room", "device"};
    auto& p = ev.TessMsg.Msg.Data.Param;
    p.Area.resize(1);
    p.Area[0].ID = 3;
    p.Area[0].Name = "Home";
    p.Room.resize(1);
    p.Room[0].ID = 7;
    p.Room[0].Area = 3;
    p.Device = {
        Dev(5, 7, "5", "ch_2", "/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:5_2"),
        Dev(12, 7, "", "", "/rt:dev/rn:legacy/ad:1/sv:alarm_fire/ad:12"),
        Dev(21, 7, "21", "ch_0", "/rt:dev/rn:zw/ad:1/sv:sensor_presence/ad:21_0"),
    };
    infra_.ApplyUpdate(ev);
  }

  // The topic goes into Address. Both identifiers default to 0, which counts as not set.
  static kora::ExtendedKoraMsg Msg(std::string service, std::string topic, int legacy = 0,
                                   int device = 0) {
    kora::ExtendedKoraMsg m;
    m.Message.Service = std::move(service);
    m.Address = std::move(topic);
    m.LegacyDeviceID = legacy;
    m.DeviceID = device;
    return m;
  }

  // client_ is built from infra_, so infra_ must be declared first. The client exists before SetUp
  // fills the cache and still sees the data, as it reads the cache at call time.
  Infrastructure infra_;
  std::unique_ptr<devices::Client> client_ = devices::NewClient(infra_);
};

TEST_F(DeviceResolutionTest, StrategyTable) {
  const DeviceProvider provider = NewDeviceProvider(*client_);
  const std::string temp = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:5_2";
  struct Case {
    const char* name;
    kora::ExtendedKoraMsg msg;
    std::int32_t want;
  };
  // A positive legacy identifier wins over the service, and one unknown to the cache ends at 0
  // without trying the topic: 99 gives 0 although the topic belongs to device 5. grimhound goes by
  // DeviceID, alarm_service and clbridge give no device, and the remaining services go by topic,
  // so DeviceID 21 is ignored and 5 comes back.
  const std::vector<Case> cases = {
      {"the legacy identifier goes before the service", Msg("alarm_service", temp, 12), 12},
      {"legacy identifier for an unknown device", Msg("sensor_temp", temp, 99), 0},
      {"negative legacy identifier is not legacy", Msg("sensor_temp", temp, -1), 5},
      {"grimhound by device identifier", Msg("grimhound", temp, 0, 21), 21},
      {"grimhound with device identifier 0", Msg("grimhound", temp, 0, 0), 0},
      {"alarm service is no device", Msg("alarm_service", temp, 0, 21), 0},
      {"cloud bridge is no device", Msg("clbridge", temp, 0, 21), 0},
      {"other services by topic", Msg("sensor_temp", temp, 0, 21), 5},
      {"the device identifier does not decide for other services",
       Msg("sensor_presence", temp, 0, 21), 5},
      {"topic compared with its letter case",
       Msg("sensor_temp", "pt:j1/mt:evt/rt:dev/rn:ZW/ad:1/sv:sensor_temp/ad:5_2"), 0},
      {"a second /rt:dev/ cuts the topic",
       Msg("sensor_temp", temp + "/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:9_9"), 5},
      {"adapter resource without /rt:dev/", Msg("sensor_temp", "pt:j1/mt:evt/rt:ad/rn:zw/ad:1"), 0},
      {"empty topic", Msg("sensor_temp", ""), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(provider.Device(c.msg).ID, c.want);
  }
}

TEST_F(DeviceResolutionTest, ResolvedDeviceIsTheCachedCopy) {
  const DeviceProvider provider = NewDeviceProvider(*client_);
  // The alarm is set after the provider was built, so the result must come from the live cache and
  // not from an earlier snapshot.
  client_->SetDeviceTempState(5, "high_temperature");
  const Device got =
      provider.Device(Msg("sensor_temp", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:5_2"));
  EXPECT_EQ(got, infra_.GetDeviceById(5));
  EXPECT_EQ(got.Alarms, std::vector<std::string>{"high_temperature"});
}

TEST_F(DeviceResolutionTest, MissingStrategyKeysGiveTheEmptyDevice) {
  // A table without "other" and "legacy": nothing to fall back on.
  const DeviceProvider provider({{"grimhound", devices::emptyDevice}});
  EXPECT_EQ(
      provider.Device(Msg("sensor_temp", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:5_2")),
      Device{});
  EXPECT_EQ(provider.Device(Msg("sensor_temp", "", 12)), Device{});
}

TEST(DeviceTopicTest, Cut) {
  struct Case {
    const char* topic;
    const char* want;
  };
  // The cut starts at the first /rt:dev/, slash included, and ends before a second one. Without
  // the leading slash, as in rt:dev/rn:zw, there is no match and the result is empty.
  for (const Case& c : {
           Case{"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:a/ad:5_2", "/rt:dev/rn:zw/ad:1/sv:a/ad:5_2"},
           Case{"pt:j1/mt:evt/rt:dev/a/rt:dev/b", "/rt:dev/a"},
           Case{"/rt:dev/", "/rt:dev/"},
           Case{"pt:j1/mt:evt/rt:app/rn:x/ad:1", ""},
           Case{"rt:dev/rn:zw", ""},
       }) {
    EXPECT_EQ(devices::DeviceTopic(c.topic), c.want) << c.topic;
  }
}

TEST_F(DeviceResolutionTest, FacadeForwardsToTheCache) {
  devices::Client& c = *client_;
  EXPECT_EQ(c.Data(), infra_.Data());
  EXPECT_EQ(c.GetAreaById(3).Name, "Home");
  EXPECT_EQ(c.GetAreaById(4).ID, 0);
  EXPECT_EQ(c.GetRoomById(7).Area, 3);
  EXPECT_EQ(c.GetRoomById(8).ID, 0);
  EXPECT_EQ(c.GetDeviceById(21).Kora.Address, "21");
  EXPECT_EQ(c.GetDeviceByResourceAddr("5_2").ID, 5);
  EXPECT_EQ(c.GetDeviceByResourceAddr("").ID, 0);
  EXPECT_EQ(c.GetDeviceByTopic("/rt:dev/rn:zw/ad:1/sv:sensor_presence/ad:21_0").ID, 21);
  // The write goes through the client and is read from infra_ directly, which shows that both
  // share one state.
  c.SetDeviceTempState(21, "smoke_detected");
  EXPECT_EQ(infra_.GetDeviceById(21).Alarms, std::vector<std::string>{"smoke_detected"});
  UpdateEvent house;
  house.Component = {"house"};
  house.TessMsg.Msg.Data.Param.House.Mode = "vacation";
  infra_.ApplyUpdate(house);
  EXPECT_EQ(c.HouseMode(), "vacation");
}

}  // namespace
