// Which device a message is about, and whether its report may name it: one rule set, one lookup
// per message on the engine's road.

#include "notification/device_resolution.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "unit/notification/analysis_support.hpp"

namespace notification_test::device_resolution_test {
namespace {

// Checks which device a message resolves to by calling ResolveDevice on the sample house, then
// checks through the whole engine that one message costs one device lookup. The first test sets
// competing device sources on a message and sees which one wins. The second puts a counting client
// between the engine and the hub, sends a message in with processInboundMsg and reads the report
// from the queue that CollectReports returned. That queue is taken before the message goes in.
constexpr const char* kNoDeviceTopic = "pt:j1/mt:evt/rn:zw/ad:1";

// The rows fix an order. A non-zero, non-negative legacy identifier wins outright; then grimhound
// goes by DeviceID alone and sensor_temp by its resource address. Other services try DeviceID,
// then the device service topic, then the resource address. A source that applies but matches
// nobody ends the search: legacy identifier 99 gives device 0, although the topic belongs to
// device 21.
TEST(DeviceResolutionTest, FirstRuleThatAppliesAndWhatTheReportMayName) {
  struct Case {
    const char* name;
    const char* service;
    int legacy_id;
    int device_id;
    const char* topic;
    const char* resource_addr;
    std::int32_t want;
    // Independent of whether a device was found: a topic nobody has gives device 0 and still
    // counts as reportable.
    bool reportable;
  };
  // Sources in a row point at different devices so that the result shows which was used. The first
  // row offers 31 as legacy identifier, 32 as DeviceID, 21 by topic and 33 by address, and expects
  // 31.
  const Case cases[] = {
      {"legacy identifier first", "alarm_burglar", 31, 32, kSmokeAlarmTopic, "33_0", 31, true},
      {"legacy identifier names a device even for the alarm service", "alarm_service", 21, 0, "",
       "", 21, true},
      {"a legacy identifier nobody has", "alarm_smoke", 99, 0, kSmokeAlarmTopic, "33_0", 0, true},
      {"a negative legacy identifier is none", "alarm_smoke", -1, 0, kSmokeAlarmTopic, "33_0", 21,
       true},
      {"the watchdog's device identifier", "grimhound", 0, 25, kSmokeAlarmTopic, "21_0", 25, true},
      {"the watchdog without a device", "grimhound", 0, 0, kSmokeAlarmTopic, "21_0", 0, true},
      {"a reading by its address, its topic backs it up", "sensor_temp", 0, 33, kThermometerTopic,
       "41_0", 41, true},
      {"a reading whose device lacks the topic", "sensor_temp", 0, 0,
       "pt:j1/mt:evt/rt:dev/rn:zb/ad:1/sv:sensor_temp/ad:42_0", "42_0", 42, false},
      {"a reading without a topic", "sensor_temp", 0, 0, "", "41_0", 41, false},
      {"device identifier of a device without the topic", "alarm_burglar", 0, 32, kSmokeAlarmTopic,
       "33_0", 32, false},
      {"device identifier of the topic's device", "alarm_smoke", 0, 21, kSmokeAlarmTopic, "33_0",
       21, true},
      {"the device service topic", "alarm_smoke", 0, 0, kSmokeAlarmTopic, "33_0", 21, true},
      {"a topic nobody has", "alarm_smoke", 0, 0, "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:x/ad:9_0",
       "33_0", 0, true},
      {"the cloud bridge names no device", "clbridge", 0, 0, kSmokeAlarmTopic, "21_0", 21, false},
      {"the alarm service names no device", "alarm_service", 0, 21, kSmokeAlarmTopic, "", 21,
       false},
      {"the resource address is not named", "alarm_burglar", 0, 0, kNoDeviceTopic, "33_0", 33,
       false},
  };
  HubCache hub;
  LoadSampleHouse(hub);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kora::ExtendedKoraMsg msg = BusMsg(c.service, "evt.x.report", true, c.topic, c.resource_addr);
    msg.LegacyDeviceID = c.legacy_id;
    msg.DeviceID = c.device_id;
    const notification::ResolvedDevice got = notification::ResolveDevice(hub.client(), msg);
    EXPECT_EQ(got.device.ID, c.want);
    EXPECT_EQ(got.reportable, c.reportable);
    // Reported() must hide a device that was resolved but may not be named. In the cloud bridge
    // row device.ID is 21 while Reported().ID is 0.
    EXPECT_EQ(got.Reported().ID, c.reportable ? c.want : 0);
  }
}

// Counts the device lookups made through it.
class CountingClient : public devices::Client {
 public:
  // Keeps only a reference, so the wrapped client must outlive this object.
  explicit CountingClient(devices::Client& inner) : inner_(inner) {}

  // Mutable because the lookups that raise it are const. It is a plain int without locking, read
  // here on the thread that handled the message.
  mutable int lookups = 0;

  // Passed on uncounted, so a device picked out of Data() would not show in lookups.
  tesselkit::infrastructure::HubData Data() const override { return inner_.Data(); }
  std::string HouseMode() const override { return inner_.HouseMode(); }
  tesselkit::model::Area GetAreaById(std::int32_t id) const override {
    return inner_.GetAreaById(id);
  }
  tesselkit::model::Device GetDeviceById(std::int32_t id) const override {
    // Counted before the call, so a lookup that finds nothing counts as well.
    ++lookups;
    return inner_.GetDeviceById(id);
  }
  tesselkit::model::Device GetDeviceByResourceAddr(std::string_view addr) const override {
    ++lookups;
    return inner_.GetDeviceByResourceAddr(addr);
  }
  tesselkit::model::Device GetDeviceByTopic(std::string_view topic) const override {
    ++lookups;
    return inner_.GetDeviceByTopic(topic);
  }
  tesselkit::model::Room GetRoomById(std::int32_t id) const override {
    return inner_.GetRoomById(id);
  }
  void SetDeviceTempState(std::int32_t device_id, const events::Alarm& alarm) override {
    inner_.SetDeviceTempState(device_id, alarm);
  }

 private:
  devices::Client& inner_;
};

// The analysis and the report share the device: a reported message costs one lookup, whether
// the analysis needed the device (states, readings) or only the report did (keypad codes).
TEST(DeviceResolutionTest, ReportedMessageIsResolvedOnce) {
  struct Case {
    const char* name;
    kora::ExtendedKoraMsg msg;
    const char* device;
  };
  const Case cases[] = {
      {"device state",
       BusMsg("alarm_smoke", "evt.alarm.report", StrMap{{"event", "smoke"}, {"status", "activ"}},
              kSmokeAlarmTopic, "21_0"),
       "21"},
      {"temperature reading",
       BusMsg("sensor_temp", "evt.sensor.report", 31.0, kThermometerTopic, "41_0"), "41"},
      {"keypad code",
       BusMsg("user_code", "evt.code.report", StrMap{{"event", "code_added"}},
              "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:user_code/ad:31_0"),
       "31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Locals are destroyed in reverse order, so the engine goes before the client, clock and
    // configuration it was given.
    LogCapture log;
    HubCache hub;
    LoadSampleHouse(hub, "away");
    CountingClient counting(hub.client());
    testsupport::ManualClock clock;
    config::AppConfig config;
    config.TempSettings = SampleLimits();
    TestEngine engine(counting, config, clock);
    auto queue = engine.CollectReports();
    engine.processInboundMsg(c.msg);
    // Does not wait: the report has to be in the queue by the time processInboundMsg returns.
    auto report = queue->try_recv();
    ASSERT_TRUE(report);
    EXPECT_EQ(std::get<StrMap>(report->Value).at("DeviceId"), c.device);
    // The counter is new for each row, so 1 covers analysis and report together; a second
    // resolution on the way would make it 2.
    EXPECT_EQ(counting.lookups, 1);
  }
}

}  // namespace
}  // namespace notification_test::device_resolution_test
