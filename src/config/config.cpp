#include "config/config.hpp"

#include "base/gofmt.hpp"
#include "base/json_decode.hpp"

namespace config {
namespace {

std::string Masked(const std::string& secret) { return secret.empty() ? "" : "******"; }

}  // namespace

const json_decode::Fields<HubMqtt>& JsonFields(const HubMqtt*) {
  static const auto fields = json_decode::Fields<HubMqtt>("HubMqtt")
                                 .Field("serverURI", &HubMqtt::ServerURI)
                                 .Field("clientID", &HubMqtt::ClientID)
                                 .Field("username", &HubMqtt::Username)
                                 .Field("password", &HubMqtt::Password)
                                 .Field("cleanSession", &HubMqtt::CleanSession)
                                 .Field("subQos", &HubMqtt::SubQos)
                                 .Field("pubQos", &HubMqtt::PubQos);
  return fields;
}

const json_decode::Fields<InfluxDbSettings>& JsonFields(const InfluxDbSettings*) {
  static const auto fields = json_decode::Fields<InfluxDbSettings>("InfluxDbSettings")
                                 .Field("DbAddr", &InfluxDbSettings::DbAddr)
                                 .Field("DbName", &InfluxDbSettings::DbName)
                                 .Field("DbPass", &InfluxDbSettings::DbPass)
                                 .Field("DbUser", &InfluxDbSettings::DbUser);
  return fields;
}

const json_decode::Fields<TemperatureThreshold>& JsonFields(const TemperatureThreshold*) {
  static const auto fields = json_decode::Fields<TemperatureThreshold>("TemperatureThreshold")
                                 .Field("High", &TemperatureThreshold::High)
                                 .Field("Low", &TemperatureThreshold::Low)
                                 .Field("CriticalHigh", &TemperatureThreshold::CriticalHigh)
                                 .Field("CriticalLow", &TemperatureThreshold::CriticalLow)
                                 .Field("Hysteresis", &TemperatureThreshold::Hysteresis);
  return fields;
}

const json_decode::Fields<AppConfig>& JsonFields(const AppConfig*) {
  static const auto fields = json_decode::Fields<AppConfig>("AppConfig")
                                 .Field("LogFile", &AppConfig::LogFile)
                                 .Field("IsDevEnv", &AppConfig::IsDevEnv)
                                 .Field("logLevelString", &AppConfig::LogLevel)
                                 .Field("CloudBridgeTopic", &AppConfig::AmberKiteTopic)
                                 .Field("AppResponseTopic", &AppConfig::SlateKiteTopic)
                                 .Field("HubMQTT", &AppConfig::HubMQTT)
                                 .Field("MQTTSub", &AppConfig::Subscriptions)
                                 .Field("TesselEndpoint", &AppConfig::TesselEndpoint)
                                 .Field("LegacyEvents", &AppConfig::LegacyEvents)
                                 .Field("InfluxDb", &AppConfig::Influx)
                                 .Field("TemperatureThreshold", &AppConfig::TempSettings)
                                 .Field("OfflineDelay", &AppConfig::OfflineDelay);
  return fields;
}

void go_text(std::string& out, const HubMqtt& v, bool plus) {
  gofmt::StructWriter(out, plus)
      .Field("ServerURI", v.ServerURI)
      .Field("ClientID", v.ClientID)
      .Field("Username", v.Username)
      .Field("Password", Masked(v.Password))
      .Field("CleanSession", v.CleanSession)
      .Field("SubQos", v.SubQos)
      .Field("PubQos", v.PubQos)
      .Done();
}
std::string go_type_name(const HubMqtt&) { return "model.HubMqtt"; }

void go_text(std::string& out, const InfluxDbSettings& v, bool plus) {
  gofmt::StructWriter(out, plus)
      .Field("DbAddr", v.DbAddr)
      .Field("DbName", v.DbName)
      .Field("DbPass", Masked(v.DbPass))
      .Field("DbUser", v.DbUser)
      .Done();
}
std::string go_type_name(const InfluxDbSettings&) { return "model.InfluxDbSettings"; }

void go_text(std::string& out, const TemperatureThreshold& v, bool plus) {
  gofmt::StructWriter(out, plus)
      .Field("High", v.High)
      .Field("Low", v.Low)
      .Field("CriticalHigh", v.CriticalHigh)
      .Field("CriticalLow", v.CriticalLow)
      .Field("Hysteresis", v.Hysteresis)
      .Done();
}
std::string go_type_name(const TemperatureThreshold&) { return "model.TemperatureThreshold"; }

void go_text(std::string& out, const AppConfig& v, bool plus) {
  gofmt::StructWriter(out, plus)
      .Field("LogFile", v.LogFile)
      .Field("IsDevEnv", v.IsDevEnv)
      .Field("LogLevel", v.LogLevel)
      .Field("AmberKiteTopic", v.AmberKiteTopic)
      .Field("SlateKiteTopic", v.SlateKiteTopic)
      .Field("HubMQTT", v.HubMQTT)
      .Field("Subscriptions", v.Subscriptions)
      .Field("TesselEndpoint", v.TesselEndpoint)
      .Field("LegacyEvents", v.LegacyEvents)
      .Field("Influx", v.Influx)
      .Field("TempSettings", v.TempSettings)
      .Field("OfflineDelay", v.OfflineDelay)
      .Done();
}
std::string go_type_name(const AppConfig&) { return "model.AppConfig"; }

}  // namespace config
