// The smoke watchdog's findings ("evt.alert.sys_report" from "grimhound"), as the value text of
// the bus message, through the engine's analysis over a real hub data cache. Whatever the text,
// the analysis never crashes or throws; a finding is reported only under the event its name and
// state stand for, for a sensor whose area lets that event through; the device number is read
// as decimal text exactly when it is plain decimal text in range.
//
// The building (support/watchdog_building.hpp): sensor 7 in a common area, 8 in a residential
// one, 9 in an area of another kind, 10 in a room in no area, 11 in no room.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_support.hpp"
#include "notification/value_read.hpp"
#include "support/clocks.hpp"
#include "support/hub_cache.hpp"
#include "support/watchdog_building.hpp"

namespace {

void Require(bool ok, const char* what) { fuzz_support::Require(ok, "watchdog_fuzz", what); }

struct Bench {
  notification_test::HubCache hub;
  testsupport::ManualClock clock;
  std::unique_ptr<notification_test::TestEngine> engine;

  Bench() {
    notification_test::LoadBuilding(hub);
    engine = notification_test::NewEngine(hub, clock);
  }
};

// The events of each finding name: while it holds, and once it is over.
const std::map<std::string, std::pair<std::string, std::string>> kFindings{
    {"smoke_sensor_ac_off", {"smoke_sensor_ac_off", "smoke_sensor_ac_on"}},
    {"smoke_sensor_lost_3h", {"smoke_sensor_lost_3h", "smoke_sensor_restored_3h"}},
    {"smoke_sensor_lost_12h", {"smoke_sensor_lost_12h", "smoke_sensor_restored_12h"}},
    {"smoke_sensor_ac_off_60", {"smoke_sensor_ac_off_60min", "smoke_sensor_ac_on_60min"}},
    {"smoke_sensor_tempered_6h", {"smoke_sensor_tempered_6h", "smoke_sensor_tempered_safe_6h"}},
};
const std::set<std::string> kCommon{"smoke_sensor_ac_off",      "smoke_sensor_ac_on",
                                    "smoke_sensor_lost_3h",     "smoke_sensor_restored_3h",
                                    "smoke_sensor_tempered_6h", "smoke_sensor_tempered_safe_6h"};
const std::set<std::string> kResidential{
    "smoke_sensor_lost_12h",    "smoke_sensor_restored_12h", "smoke_sensor_ac_off_60min",
    "smoke_sensor_ac_on_60min", "smoke_sensor_tempered_12h", "smoke_sensor_tempered_safe_12h"};

// Plain decimal: an optional sign, then digits only, within int.
std::optional<int> Decimal(const std::string& text) {
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return std::nullopt;
  return static_cast<int>(v);
}

void CheckDecimal(const std::string& text) {
  auto got = notification::ParseDecimal(text);
  const std::optional<int> want = Decimal(text);
  Require(got.ok() == want.has_value(), "a device number is read where it should not be, or not");
  if (want) Require(*got == *want, "a device number is read as another number");
}

std::string StringAt(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Here rather than in LLVMFuzzerInitialize, which the corpus replay does not call.
  static Bench* const bench = [] {
    fuzz_support::QuietLog();
    return new Bench();
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.size() < 24) CheckDecimal(text);

  kora::ExtendedKoraMsg msg;
  msg.Message.Service = "grimhound";
  msg.Message.Interface = "evt.alert.sys_report";
  msg.Message.ValueType = "object";
  msg.Message.ValueObj = text;
  const bool verdict = bench->engine->Analyze(msg);

  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded() && value.is_object()) {
    auto payload = value.find("payload");
    if (payload != value.end() && payload->is_object()) {
      auto id = payload->find("device_id");
      if (id != payload->end() && id->is_string()) CheckDecimal(id->get<std::string>());
    }
  }
  if (!verdict) return 0;

  // Reported: the text was a finding, and the event is the one its name and state stand for.
  Require(!value.is_discarded() && value.is_object(), "a finding that is no object was reported");
  const nlohmann::json& payload = value.at("payload");
  Require(payload.is_object() && !payload.empty(), "a finding without payload was reported");
  const std::string addr = StringAt(payload, "device_addr");
  Require(addr.find(':') != std::string::npos, "a finding without a device address was reported");
  auto finding = kFindings.find(StringAt(value, "name"));
  Require(finding != kFindings.end(), "a finding of an unknown name was reported");
  const std::string state = StringAt(value, "state");
  Require(state == "open" || state == "closed", "a finding in no known state was reported");
  Require(msg.AlarmName == (state == "open" ? finding->second.first : finding->second.second),
          "a finding was reported under another event");
  // The service address is the address's second ":"-part and "_0", even when that part is
  // empty ("zw12:" gives "_0").
  const std::size_t colon = addr.find(':');
  const std::string second = addr.substr(colon + 1, addr.find(':', colon + 1) - colon - 1);
  Require(msg.ResourceAddress == second + "_0", "a finding has another service address");

  // And the sensor's area lets that event through.
  const std::optional<int> id = Decimal(StringAt(payload, "device_id"));
  Require(id.has_value() && *id == msg.DeviceID, "a finding was reported for another device");
  Require((msg.DeviceID == 7 && kCommon.count(msg.AlarmName) != 0) ||
              (msg.DeviceID == 8 && kResidential.count(msg.AlarmName) != 0),
          "a finding passed the area filter where it should not");
  return 0;
}
