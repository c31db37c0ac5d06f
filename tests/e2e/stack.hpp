#pragma once

// The local stack the real service runs against in end-to-end tests: a Mosquitto broker, the
// hub-core simulator and an InfluxDB 1.x server, each on a free loopback port, and the
// configuration that points the service at them.

#include <gtest/gtest.h>

#include <string>

#include "e2e/service_harness.hpp"
#include "support/hubcore_sim_fixture.hpp"
#include "support/influxd_fixture.hpp"
#include "support/mosquitto_fixture.hpp"

namespace e2e {

inline constexpr const char* kCloudBridgeTopic = "pt:j1/mt:evt/rt:app/rn:cloud_bridge/ad:1";
inline constexpr const char* kAppResponseTopic = "pt:j1/mt:rsp/rt:app/rn:slate_kite/ad:1";
/// Where apps send their timeline requests (one of the service's subscriptions).
inline constexpr const char* kAppCommandTopic = "pt:j1/mt:cmd/rt:app/rn:amber_kite/ad:1";

struct Stack {
  testsupport::Mosquitto broker;
  testsupport::HubcoreSim sim;
  influx_test::Influxd influx;

  /// `with_influx` false leaves the database server down (the service then runs without its
  /// timeline store).
  explicit Stack(bool with_influx = true) {
    if (with_influx) {
      EXPECT_TRUE(influx.Start());
    }
  }

  /// A configuration for this stack; `extra` is spliced in as further top-level members
  /// (without a leading comma).
  std::string Config(const std::string& extra = "") const {
    std::string cfg = R"({
  "logLevelString": "debug",
  "CloudBridgeTopic": ")" +
                      std::string(kCloudBridgeTopic) + R"(",
  "AppResponseTopic": ")" +
                      std::string(kAppResponseTopic) + R"(",
  "HubMQTT": {"serverURI": ")" +
                      broker.uri() + R"(", "clientID": "amber_kite_e2e",
              "cleanSession": true, "subQos": "1", "pubQos": "1"},
  "MQTTSub": ["pt:j1/mt:evt/rt:dev/+/+/+/+", ")" +
                      std::string(kAppCommandTopic) + R"("],
  "TesselEndpoint": ")" +
                      sim.endpoint() + R"(",
  "InfluxDb": {"DbAddr": "http://127.0.0.1:)" +
                      std::to_string(influx.http_port()) + R"(", "DbName": "timeline",
               "DbUser": "", "DbPass": ""},
  "TemperatureThreshold": {"High": 21.5, "Low": 16, "CriticalHigh": 30, "CriticalLow": 5,
                           "Hysteresis": 0.5})";
    if (!extra.empty()) cfg += ",\n  " + extra;
    cfg += "\n}\n";
    return cfg;
  }
};

}  // namespace e2e
