/*
 * Checks how a JSON file becomes an AppConfig and what startup does with it. LoadConfig reads a
 * path and fills the record, or returns an error and leaves the record alone. configuration wraps
 * it: after a good load it passes the level text to a setup callback and then logs the temperature
 * limits, and after a failed one it does neither. The fixture supplies a temporary directory for
 * the files and captures the log lines that the tests compare.
 */
#include "config/configuration.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/gofmt.hpp"
#include "config/config.hpp"
#include "logging/logger.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

class ConfigurationTest : public testing::Test {
 protected:
  std::string Write(const std::string& content) { return dir_.Write("config.json", content); }

  std::vector<std::string> Messages() const { return log_.Messages(); }

  testsupport::TempDir dir_{"ak-config"};
  testsupport::LogCapture log_;
};

// JSON keys and field names differ in places: logLevelString fills LogLevel, CloudBridgeTopic
// fills AmberKiteTopic and AppResponseTopic fills SlateKiteTopic. The key SomethingNew has no
// field and must be skipped without an error. Both passwords begin with the same text, which
// TextFormMasksPasswords searches for, so keep the two in step when editing.
const char* const kFullConfig = R"({
  "LogFile": "/tmp/x.log",
  "IsDevEnv": true,
  "logLevelString": "debug",
  "CloudBridgeTopic": "pt:j1/mt:evt/rt:cloud/rn:bridge/ad:1",
  "AppResponseTopic": "pt:j1/mt:rsp/rt:app/rn:app/ad:1",
  "HubMQTT": {"serverURI": "tcp://127.0.0.1:1883", "clientID": "amber-kite",
              "username": "hub", "password": "s3cret-mqtt", "cleanSession": true,
              "subQos": "1", "pubQos": "1"},
  "mqttsub": ["pt:j1/mt:evt/rt:dev/#", "pt:j1/mt:cmd/rt:app/rn:amber-kite/ad:1"],
  "TesselEndpoint": "127.0.0.1:8080",
  "LegacyEvents": [{"Name": "smoke", "Service": "alarm_fire", "Event": "smoke",
                    "ReportType": "evt.alarm.report"}],
  "InfluxDb": {"DbAddr": "http://127.0.0.1:8086", "DbName": "timeline",
               "DbPass": "s3cret-db", "DbUser": "admin"},
  "TemperatureThreshold": {"High": 26, "Low": 16.5, "CriticalHigh": 30,
                           "CriticalLow": 5, "Hysteresis": 0.5},
  "OfflineDelay": 120,
  "SomethingNew": {"ignored": true}
})";

TEST_F(ConfigurationTest, LoadsEveryKeyIntoItsField) {
  config::AppConfig cfg;
  ASSERT_FALSE(config::LoadConfig(cfg, Write(kFullConfig)));
  EXPECT_EQ(cfg.LogFile, "/tmp/x.log");
  EXPECT_TRUE(cfg.IsDevEnv);
  EXPECT_EQ(cfg.LogLevel, "debug");
  EXPECT_EQ(cfg.AmberKiteTopic, "pt:j1/mt:evt/rt:cloud/rn:bridge/ad:1");
  EXPECT_EQ(cfg.SlateKiteTopic, "pt:j1/mt:rsp/rt:app/rn:app/ad:1");
  EXPECT_EQ(cfg.HubMQTT.ServerURI, "tcp://127.0.0.1:1883");
  EXPECT_EQ(cfg.HubMQTT.ClientID, "amber-kite");
  EXPECT_EQ(cfg.HubMQTT.Username, "hub");
  EXPECT_EQ(cfg.HubMQTT.Password, "s3cret-mqtt");
  EXPECT_TRUE(cfg.HubMQTT.CleanSession);
  EXPECT_EQ(cfg.HubMQTT.SubQos, "1");
  EXPECT_EQ(cfg.HubMQTT.PubQos, "1");
  EXPECT_EQ(cfg.Subscriptions,
            (std::vector<std::string>{"pt:j1/mt:evt/rt:dev/#",
                                      "pt:j1/mt:cmd/rt:app/rn:amber-kite/ad:1"}));
  EXPECT_EQ(cfg.TesselEndpoint, "127.0.0.1:8080");
  ASSERT_EQ(cfg.LegacyEvents.size(), 1U);
  EXPECT_EQ(cfg.LegacyEvents[0],
            (config::LegacyEvent{"smoke", "alarm_fire", "smoke", "evt.alarm.report"}));
  EXPECT_EQ(cfg.Influx.DbAddr, "http://127.0.0.1:8086");
  EXPECT_EQ(cfg.Influx.DbName, "timeline");
  EXPECT_EQ(cfg.Influx.DbPass, "s3cret-db");
  EXPECT_EQ(cfg.Influx.DbUser, "admin");
  EXPECT_EQ(cfg.TempSettings.High, 26);
  EXPECT_EQ(cfg.TempSettings.Low, 16.5);
  EXPECT_EQ(cfg.TempSettings.CriticalHigh, 30);
  EXPECT_EQ(cfg.TempSettings.CriticalLow, 5);
  EXPECT_EQ(cfg.TempSettings.Hysteresis, 0.5);
  EXPECT_EQ(cfg.OfflineDelay, 120);
}

// A missing key is no error and gets no default: the record holds empty texts, empty lists, false
// and 0.
TEST_F(ConfigurationTest, EmptyObjectLoadsZeroValues) {
  config::AppConfig cfg;
  ASSERT_FALSE(config::LoadConfig(cfg, Write("{}")));
  EXPECT_EQ(cfg.LogLevel, "");
  EXPECT_TRUE(cfg.Subscriptions.empty());
  EXPECT_TRUE(cfg.LegacyEvents.empty());
  EXPECT_EQ(cfg.HubMQTT.ServerURI, "");
  EXPECT_FALSE(cfg.HubMQTT.CleanSession);
  EXPECT_EQ(cfg.OfflineDelay, 0);
  EXPECT_EQ(cfg.TempSettings.Hysteresis, 0);
}

// The wording follows Go's encoding/json. A wrong kind of value names just the kind, while a
// number that does not fit int32 is quoted: 2.5 has a fraction, and 2147483648 is one more than
// the largest int32. For nested fields the struct type comes first, then the key path, as in
// HubMqtt.HubMQTT.clientID.
TEST_F(ConfigurationTest, BadContentFailsTheWholeLoad) {
  struct Case {
    const char* content;
    const char* want;
  };
  const Case cases[] = {
      {R"({"OfflineDelay": 2.5})",
       "unable to unmarshal configuration: json: cannot unmarshal number 2.5 into Go struct "
       "field AppConfig.OfflineDelay of type int32"},
      {R"({"OfflineDelay": "30"})",
       "unable to unmarshal configuration: json: cannot unmarshal string into Go struct field "
       "AppConfig.OfflineDelay of type int32"},
      {R"({"OfflineDelay": 2147483648})",
       "unable to unmarshal configuration: json: cannot unmarshal number 2147483648 into Go "
       "struct field AppConfig.OfflineDelay of type int32"},
      {R"({"HubMQTT": {"clientID": 5}})",
       "unable to unmarshal configuration: json: cannot unmarshal number into Go struct field "
       "HubMqtt.HubMQTT.clientID of type string"},
      {R"({"MQTTSub": "pt:j1/#"})",
       "unable to unmarshal configuration: json: cannot unmarshal string into Go struct field "
       "AppConfig.MQTTSub of type []string"},
      {R"({"TemperatureThreshold": {"High": "21.5"}})",
       "unable to unmarshal configuration: json: cannot unmarshal string into Go struct field "
       "TemperatureThreshold.TemperatureThreshold.High of type float64"},
      {R"({"LegacyEvents": [{"Name": 1}]})",
       "unable to unmarshal configuration: json: cannot unmarshal number into Go struct field "
       "LegacyEvent.LegacyEvents.Name of type string"},
      {"", "unable to unmarshal configuration: unexpected end of JSON input"},
      {"[]",
       "unable to unmarshal configuration: json: cannot unmarshal array into Go value of type "
       "AppConfig"},
  };
  for (const Case& c : cases) {
    config::AppConfig cfg;
    // A known value set beforehand shows whether a failed load touched the record.
    cfg.LogLevel = "before";
    // A valid key ahead of the bad one must not leak into the record either.
    std::string content = c.content;
    // Leaves out the empty text and [], which have no member list to extend. Elsewhere the key
    // goes in right after the brace, giving for example {"logLevelString": "trace",
    // "OfflineDelay": 2.5}, so a valid value is met before the bad one.
    if (content.size() > 2 && content.front() == '{') {
      content.insert(1, R"("logLevelString": "trace", )");
    }
    EXPECT_EQ(config::LoadConfig(cfg, Write(content)).text(), c.want) << content;
    EXPECT_EQ(cfg.LogLevel, "before") << content;
  }
}

TEST_F(ConfigurationTest, ReadErrorsComeBackUnchanged) {
  config::AppConfig cfg;
  const std::string missing = (dir_.path() / "nope.json").string();
  EXPECT_EQ(config::LoadConfig(cfg, missing).text(),
            "open " + missing + ": no such file or directory");
  // A directory gets past open and fails on read, hence the other verb in the message.
  EXPECT_EQ(config::LoadConfig(cfg, dir_.path().string()).text(),
            "read " + dir_.path().string() + ": is a directory");
}

TEST_F(ConfigurationTest, ConfigurationSetsUpLoggingThenLogsTheLimits) {
  struct Case {
    const char* thresholds;
    std::vector<std::string> want;
  };
  // Limits are logged with one decimal. -4.25 is an exact tie in binary and goes to the even
  // digit, -4.2; 99.95 carries over to 100.0. With null the thresholds stay zero and the load
  // still succeeds.
  const Case cases[] = {
      {R"({"High": 21.5, "Low": 30, "CriticalHigh": -4.25, "CriticalLow": 0.04,
           "Hysteresis": 99.95})",
       {"Temp High: 21.5", "Temp Low: 30.0", "Temp CriticalHigh: -4.2", "Temp CriticalLow: 0.0",
        "Temp Hysteresis: 100.0"}},
      {"null",
       {"Temp High: 0.0", "Temp Low: 0.0", "Temp CriticalHigh: 0.0", "Temp CriticalLow: 0.0",
        "Temp Hysteresis: 0.0"}},
  };
  for (const Case& c : cases) {
    log_.Clear();
    config::AppConfig cfg;
    // These start values differ from the expected ones, so the checks below also prove that the
    // callback ran. A count of 0 at that moment means that nothing is logged before logging is set
    // up.
    std::string level_seen = "<not called>";
    std::size_t lines_before_setup = 99;
    const std::string path = Write(std::string(R"({"logLevelString": "warn", )") +
                                   R"("TemperatureThreshold": )" + c.thresholds + "}");
    base::Error err = config::configuration(cfg, path, [&](std::string_view level) {
      level_seen = level;
      lines_before_setup = log_.All().size();
    });
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(level_seen, "warn");
    EXPECT_EQ(lines_before_setup, 0U);
    EXPECT_EQ(Messages(), c.want);
    // The callback only records the level and does not apply it, so info lines are captured
    // although the file asks for warn.
    for (const auto& l : log_.All()) EXPECT_EQ(l.level, logging::Level::kInfo);
  }
}

TEST_F(ConfigurationTest, ConfigurationFailureStopsBeforeLogging) {
  config::AppConfig cfg;
  bool setup_called = false;
  const std::string missing = (dir_.path() / "missing.json").string();
  base::Error err =
      config::configuration(cfg, missing, [&](std::string_view) { setup_called = true; });
  EXPECT_EQ(err.text(),
            "<Startup> Failed to load config err: open " + missing + ": no such file or directory");
  EXPECT_FALSE(setup_called);
  EXPECT_TRUE(log_.All().empty());

  // setup_called is still false from the first call, so the last check covers this failure too: a
  // decoding error, where the first was a missing file.
  err = config::configuration(cfg, Write(R"({"OfflineDelay": 2.5})"),
                              [&](std::string_view) { setup_called = true; });
  EXPECT_EQ(err.text(),
            "<Startup> Failed to load config err: unable to unmarshal configuration: json: cannot "
            "unmarshal number 2.5 into Go struct field AppConfig.OfflineDelay of type int32");
  EXPECT_FALSE(setup_called);
}

TEST_F(ConfigurationTest, TextFormMasksPasswords) {
  config::AppConfig cfg;
  ASSERT_FALSE(config::LoadConfig(cfg, Write(kFullConfig)));
  // %+v prints field names with their values, so both passwords must show as **** while ordinary
  // fields such as DbUser stay readable.
  const std::string text = gofmt::Sprintf("%+v", cfg);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("Password:****"), std::string::npos) << text;
  EXPECT_NE(text.find("DbPass:****"), std::string::npos) << text;
  EXPECT_NE(text.find("DbUser:admin"), std::string::npos) << text;
  EXPECT_NE(text.find("OfflineDelay:120"), std::string::npos) << text;
}

}  // namespace
