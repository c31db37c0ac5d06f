// The adapter's inclusion and exclusion reports, as the value text of the bus message. Whatever
// the text, handling never crashes or throws; a report that reads, written out again with its
// keys, reads to the same report; the timeline stores one event for each report it accepts
// (an inclusion needs an address) and nothing for one it refuses, and that event is written as
// one line the server reads back as one point with every tag and field.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_decode.hpp"
#include "line_protocol_reader.hpp"
#include "timeline/inclusion_report.hpp"
#include "timeline_fixture.hpp"

namespace {

using nlohmann::json;

void Require(bool ok, const char* what) {
  fuzz_support::Require(ok, "inclusion_report_fuzz", what);
}

json Encode(const timeline::ThingService& s) {
  json interfaces = json::array();
  for (const auto& i : s.Interfaces) {
    interfaces.push_back(
        {{"intf_t", i.Type}, {"msg_t", i.MsgType}, {"val_t", i.ValueType}, {"ver", i.Version}});
  }
  json props = json::object();
  for (const auto& [k, v] : s.Props) props[k] = v;
  return {{"name", s.Name},          {"alias", s.Alias},
          {"address", s.Address},    {"enabled", s.Enabled},
          {"groups", s.Groups},      {"props", props},
          {"tags", s.Tags},          {"prop_set_ref", s.PropSetRef},
          {"interfaces", interfaces}};
}

json Encode(const timeline::ThingInclusionReport& r) {
  json services = json::array();
  for (const auto& s : r.Services) services.push_back(Encode(s));
  json prop_set = json::object();
  for (const auto& [name, props] : r.PropSet) {
    json one = json::object();
    for (const auto& [k, v] : props) one[k] = v;
    prop_set[name] = one;
  }
  json tech = json::object();
  for (const auto& [k, v] : r.TechSpecificProps) tech[k] = v;
  return {{"address", r.Address},
          {"services", services},
          {"groups", r.Groups},
          {"product_name", r.ProductName},
          {"product_hash", r.ProductHash},
          {"product_id", r.ProductId},
          {"manufacturer_id", r.ManufacturerId},
          {"device_id", r.DeviceId},
          {"hw_ver", r.HwVersion},
          {"sw_ver", r.SwVersion},
          {"comm_tech", r.CommTech},
          {"power_source", r.PowerSource},
          {"wakeup_interval", r.WakeupInterval},
          {"security", r.Security},
          {"tech_specific_props", tech},
          {"prop_set", prop_set}};
}

json Encode(const timeline::ThingExclusionReport& r) { return {{"address", r.Address}}; }

template <typename Report>
void CheckRoundTrip(const std::string& text) {
  Report again;
  Require(!json_decode::DecodeText(text, again), "a written-out report does not read");
  Require(Encode(again).dump() == text, "a written-out report reads to another report");
}

// The store got exactly one point, and its line reads back as one point with all of it.
void CheckStoredOnce(fuzz_support::TimelineFixture& f, const char* what) {
  std::vector<timeline::db::Point> points;
  std::string body;  // every line sent
  for (const auto& c : f.server->Calls()) {
    if (c.op != "write") continue;
    points.insert(points.end(), c.batch.points.begin(), c.batch.points.end());
    body += c.lines;
  }
  Require(points.size() == 1, what);
  const line_reader::Reading read = line_reader::Read(body);
  Require(read.error.empty() && read.points.size() == 1, "the stored event is not one line");
  std::size_t tags = 0;
  for (const auto& [k, v] : points.front().tags) tags += v.empty() ? 0 : 1;
  Require(read.points.front().tags.size() == tags, "a tag of the stored event was lost or added");
  Require(read.points.front().fields.size() == points.front().fields.size(),
          "a field of the stored event was lost or added");
}

bool Stored(fuzz_support::TimelineFixture& f) {
  for (const auto& c : f.server->Calls()) {
    if (c.op == "write") return true;
  }
  return false;
}

korakit::KoraMessage Report(std::string type, std::string_view text) {
  korakit::KoraMessage m;
  m.Interface = std::move(type);
  m.Service = "zwave-ad";
  m.ValueType = std::string(korakit::kVTypeObject);
  m.ValueObj = std::string(text);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Here rather than in LLVMFuzzerInitialize, which the corpus replay does not call.
  static const bool kReady = [] {
    fuzz_support::QuietLog();
    (void)fuzz_support::TimelineFixture::Get();
    return true;
  }();
  (void)kReady;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz_support::TimelineFixture& f = fuzz_support::TimelineFixture::Get();

  timeline::ThingInclusionReport inclusion;
  const bool inclusion_reads = !json_decode::DecodeText(text, inclusion);
  if (inclusion_reads) CheckRoundTrip<timeline::ThingInclusionReport>(Encode(inclusion).dump());
  f.Reset();
  f.parts.processInclusionReport(Report("evt.thing.inclusion_report", text));
  if (inclusion_reads && !inclusion.Address.empty()) {
    CheckStoredOnce(f, "an accepted inclusion report was not stored exactly once");
  } else {
    Require(!Stored(f), "a refused inclusion report was stored");
  }

  timeline::ThingExclusionReport exclusion;
  const bool exclusion_reads = !json_decode::DecodeText(text, exclusion);
  if (exclusion_reads) CheckRoundTrip<timeline::ThingExclusionReport>(Encode(exclusion).dump());
  f.Reset();
  f.parts.processExclusionReport(Report("evt.thing.exclusion_report", text));
  if (exclusion_reads) {
    CheckStoredOnce(f, "an accepted exclusion report was not stored exactly once");
  } else {
    Require(!Stored(f), "a refused exclusion report was stored");
  }
  Require(f.Answers().empty(), "a report was answered on the bus");
  return 0;
}
