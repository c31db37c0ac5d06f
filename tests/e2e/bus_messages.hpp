#pragma once

// Bus messages as devices and apps publish them, and reading what the service publishes, for
// the end-to-end tests.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "support/bus_test_support.hpp"

namespace e2e {

using Json = nlohmann::json;

/// A KORA envelope; each call gets its own "uid".
inline std::string Kora(const std::string& serv, const std::string& type, const std::string& val_t,
                        const Json& val, const Json& props = Json::object()) {
  static int n = 0;
  Json m = {{"serv", serv},
            {"type", type},
            {"val_t", val_t},
            {"val", val},
            {"props", props},
            {"tags", Json::array()},
            {"ctime", "2026-12-15T10:00:00Z"},
            {"uid", "e2e-" + std::to_string(++n)}};
  return m.dump();
}

/// The fixture hub's smoke sensors: "12_0" (kitchen), "13_0" (landing).
inline std::string SmokeTopic(const std::string& addr) {
  return "pt:j1/mt:evt/rt:dev/rn:zwave/ad:1/sv:alarm_fire/ad:" + addr;
}
inline std::string Smoke() {
  return Kora("alarm_fire", "evt.alarm.report", "str_map",
              {{"event", "smoke"}, {"status", "activ"}});
}

/// The fixture hub's living room thermometer.
inline constexpr const char* kLivingRoomThermometer =
    "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_temp/ad:15_1";
inline std::string Temperature(double celsius) {
  return Kora("sensor_temp", "evt.sensor.report", "float", celsius, {{"unit", "C"}});
}

/// The next message `client` received; a failure when none came within `limit` or it came on
/// another topic than `topic`.
inline Json NextOn(testsupport::PlainClient& client, const std::string& topic,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto got = client.Next(limit);
  if (!got) {
    ADD_FAILURE() << "nothing arrived on " << topic;
    return Json();
  }
  EXPECT_EQ(got->topic, topic) << got->payload;
  return Json::parse(got->payload, nullptr, false);
}

/// `text` with the first `from` replaced by `to`.
inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
  auto p = text.find(from);
  if (p != std::string::npos) text.replace(p, from.size(), to);
  return text;
}

}  // namespace e2e
