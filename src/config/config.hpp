#pragma once

// The configuration record, filled once at start from the configuration file and then passed
// by reference to every start step. Not synchronised: written only before the loops start.

#include <cstdint>
#include <string>
#include <vector>

#include "config/legacy_event.hpp"

namespace json_decode {
template <typename T>
class Fields;
}  // namespace json_decode

namespace config {

/// The hub's MQTT broker connection. Keys: "serverURI", "clientID", "username", "password",
/// "cleanSession", "subQos", "pubQos".
struct HubMqtt {
  std::string ServerURI;
  std::string ClientID;
  std::string Username;
  std::string Password;
  bool CleanSession = false;
  std::string SubQos;  // kept, not used: the bus client always uses QoS 1
  std::string PubQos;  // kept, not used: the bus client always uses QoS 1
};

/// The timeline database. Keys: "DbAddr", "DbName", "DbPass", "DbUser".
struct InfluxDbSettings {
  std::string DbAddr;
  std::string DbName;
  std::string DbPass;
  std::string DbUser;
};

/// Temperature limits. Keys: "High", "Low", "CriticalHigh", "CriticalLow", "Hysteresis".
struct TemperatureThreshold {
  double High = 0;
  double Low = 0;
  double CriticalHigh = 0;
  double CriticalLow = 0;
  double Hysteresis = 0;
};

struct AppConfig {
  std::string LogFile;                     // "LogFile": not read, the log path is fixed
  bool IsDevEnv = false;                   // "IsDevEnv": not read
  std::string LogLevel;                    // "logLevelString"
  std::string AmberKiteTopic;              // "CloudBridgeTopic": where notification reports go
  std::string SlateKiteTopic;              // "AppResponseTopic": where timeline answers go
  HubMqtt HubMQTT;                         // "HubMQTT"
  std::vector<std::string> Subscriptions;  // "MQTTSub", subscribed in this order
  std::string TesselEndpoint;              // "TesselEndpoint"
  std::vector<LegacyEvent> LegacyEvents;   // "LegacyEvents"
  InfluxDbSettings Influx;                 // "InfluxDb"
  TemperatureThreshold TempSettings;       // "TemperatureThreshold"
  std::int32_t OfflineDelay = 0;           // "OfflineDelay": seconds before a hub-offline report
};

const json_decode::Fields<HubMqtt>& JsonFields(const HubMqtt*);
const json_decode::Fields<InfluxDbSettings>& JsonFields(const InfluxDbSettings*);
const json_decode::Fields<TemperatureThreshold>& JsonFields(const TemperatureThreshold*);
const json_decode::Fields<AppConfig>& JsonFields(const AppConfig*);

// Text forms for %v/%+v. Passwords are masked so a record can be logged whole.
void go_text(std::string& out, const HubMqtt& v, bool plus);
std::string go_type_name(const HubMqtt&);
void go_text(std::string& out, const InfluxDbSettings& v, bool plus);
std::string go_type_name(const InfluxDbSettings&);
void go_text(std::string& out, const TemperatureThreshold& v, bool plus);
std::string go_type_name(const TemperatureThreshold&);
void go_text(std::string& out, const AppConfig& v, bool plus);
std::string go_type_name(const AppConfig&);

}  // namespace config
