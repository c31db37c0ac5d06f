/*
 * Checks the devices Client as a view over the Infrastructure cache. The fixture puts an area, a
 * room and three devices into the cache, and the test reads them through the client and compares
 * with the cache or with the known values. Changes are tried in both directions: an alarm set
 * through the client appears in the cache, and an update applied to the cache appears in the
 * client. DeviceTopic is tested apart, on plain texts.
 */
#include "devices/hub_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tesselkit/infrastructure/infrastructure.hpp"

namespace {

using tesselkit::infrastructure::Infrastructure;
using tesselkit::infrastructure::UpdateEvent;
using tesselkit::model::Device;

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

// A cache with areas, rooms and devices; device 12 is the legacy one.
class HubViewTest : public ::testing::Test {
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

  Infrastructure infra_;
  std::unique_ptr<devices::Client> client_ = devices::NewClient(infra_);
};

TEST(DeviceTopicTest, Cut) {
  struct Case {
    const char* topic;
    const char* want;
  };
  // A second /rt:dev/ ends the result, so pt:j1/mt:evt/rt:dev/a/rt:dev/b gives /rt:dev/a. A topic
  // for another resource type gives an empty text.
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

TEST_F(HubViewTest, FacadeForwardsToTheCache) {
  devices::Client& c = *client_;
  EXPECT_EQ(c.Data(), infra_.Data());
  EXPECT_EQ(c.GetAreaById(3).Name, "Home");
  // An unknown identifier yields a record with ID 0 instead of an error.
  EXPECT_EQ(c.GetAreaById(4).ID, 0);
  EXPECT_EQ(c.GetRoomById(7).Area, 3);
  EXPECT_EQ(c.GetRoomById(8).ID, 0);
  EXPECT_EQ(c.GetDeviceById(21).Kora.Address, "21");
  // Device 5 has address 5 and group ch_2 and answers to 5_2. An empty resource address matches no
  // device, although device 12 has an empty address.
  EXPECT_EQ(c.GetDeviceByResourceAddr("5_2").ID, 5);
  EXPECT_EQ(c.GetDeviceByResourceAddr("").ID, 0);
  EXPECT_EQ(c.GetDeviceByTopic("/rt:dev/rn:zw/ad:1/sv:sensor_presence/ad:21_0").ID, 21);
  c.SetDeviceTempState(21, "smoke_detected");
  EXPECT_EQ(infra_.GetDeviceById(21).Alarms, std::vector<std::string>{"smoke_detected"});
  UpdateEvent house;
  house.Component = {"house"};
  house.TessMsg.Msg.Data.Param.House.Mode = "vacation";
  infra_.ApplyUpdate(house);
  EXPECT_EQ(c.HouseMode(), "vacation");
}

}  // namespace
