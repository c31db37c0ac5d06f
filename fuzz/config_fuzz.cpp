// The configuration file: whatever its text, loading it never crashes or throws; a refused file
// leaves the record as it was; what loads is what the decoder reads from the same text, and
// written out again it loads to the same record. The record's text forms never show a secret.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/gofmt.hpp"
#include "base/json_decode.hpp"
#include "config/config.hpp"
#include "config/configuration.hpp"
#include "fuzz_support.hpp"

namespace {

void Require(bool ok, const char* what) { fuzz_support::Require(ok, "config_fuzz", what); }

// Every field under the key the file uses, so two records compare through their JSON.
nlohmann::json Encode(const config::AppConfig& c) {
  nlohmann::json legacy = nlohmann::json::array();
  for (const auto& e : c.LegacyEvents) {
    legacy.push_back({{"Name", e.Name},
                      {"Service", e.Service},
                      {"Event", e.Event},
                      {"ReportType", e.ReportType}});
  }
  const config::HubMqtt& m = c.HubMQTT;
  const config::TemperatureThreshold& t = c.TempSettings;
  return {
      {"LogFile", c.LogFile},
      {"IsDevEnv", c.IsDevEnv},
      {"logLevelString", c.LogLevel},
      {"CloudBridgeTopic", c.AmberKiteTopic},
      {"AppResponseTopic", c.SlateKiteTopic},
      {"HubMQTT",
       {{"serverURI", m.ServerURI},
        {"clientID", m.ClientID},
        {"username", m.Username},
        {"password", m.Password},
        {"cleanSession", m.CleanSession},
        {"subQos", m.SubQos},
        {"pubQos", m.PubQos}}},
      {"MQTTSub", c.Subscriptions},
      {"TesselEndpoint", c.TesselEndpoint},
      {"LegacyEvents", legacy},
      {"InfluxDb",
       {{"DbAddr", c.Influx.DbAddr},
        {"DbName", c.Influx.DbName},
        {"DbPass", c.Influx.DbPass},
        {"DbUser", c.Influx.DbUser}}},
      {"TemperatureThreshold",
       {{"High", t.High},
        {"Low", t.Low},
        {"CriticalHigh", t.CriticalHigh},
        {"CriticalLow", t.CriticalLow},
        {"Hysteresis", t.Hysteresis}}},
      {"OfflineDelay", c.OfflineDelay},
  };
}

std::string TextForms(const config::AppConfig& c) {
  return gofmt::Sprintf("%v|%+v|%v|%+v|%v|%+v", c, c, c.HubMQTT, c.HubMQTT, c.Influx, c.Influx);
}

// LoadConfig through an anonymous in-memory file: the real read path, no fixed path touched.
base::Error LoadFromMemory(std::string_view text, config::AppConfig& cfg) {
  const int fd = memfd_create("config", MFD_CLOEXEC);
  Require(fd >= 0, "memfd_create failed");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    Require(n > 0, "write to the memory file failed");
    done += static_cast<std::size_t>(n);
  }
  base::Error err = config::LoadConfig(cfg, "/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  return err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Here rather than in LLVMFuzzerInitialize, which the corpus replay does not call.
  static const bool kReady = [] {
    fuzz_support::QuietLog();
    return true;
  }();
  (void)kReady;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  config::AppConfig decoded;
  const base::Error decode_err = json_decode::DecodeText(text, decoded);

  config::AppConfig loaded;
  loaded.LogLevel = "as before";
  loaded.OfflineDelay = -7;
  loaded.Subscriptions = {"pt:j1/mt:evt/rt:dev/#"};
  const std::string before = Encode(loaded).dump();
  const base::Error load_err = LoadFromMemory(text, loaded);

  if (decode_err) {
    Require(static_cast<bool>(load_err), "a file the decoder refuses was loaded");
    Require(load_err.text().rfind("unable to unmarshal configuration: ", 0) == 0,
            "a refused file is not reported as such");
    Require(Encode(loaded).dump() == before, "a refused file changed the record");
    return 0;
  }
  Require(!load_err, "a file the decoder reads was refused");
  const std::string first = Encode(decoded).dump();
  Require(Encode(loaded).dump() == first, "loading gave another record than decoding");

  // Written out with the file's keys, it loads to the same record.
  config::AppConfig again;
  Require(!json_decode::DecodeText(first, again), "a written-out record does not decode");
  Require(Encode(again).dump() == first, "a written-out record decodes to another record");

  // The text forms are the same whatever the passwords are, as long as they are set.
  config::AppConfig other = decoded;
  if (!other.HubMQTT.Password.empty()) other.HubMQTT.Password = "x";
  if (!other.Influx.DbPass.empty()) other.Influx.DbPass = "y";
  Require(TextForms(decoded) == TextForms(other), "a password shows in a text form");

  config::LogThresholds(decoded.TempSettings);
  return 0;
}
