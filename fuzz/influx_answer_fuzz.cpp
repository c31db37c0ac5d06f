// The InfluxDB query answer: whatever body the server (or whatever answers on its port) sends,
// reading it never crashes or throws; what reads, written out again, reads to the same answer
// (numbers keep their text); every number read is JSON number text; and a page read from it
// always becomes a timeline answer that can be published, one event per row.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "korakit/message.hpp"
#include "timeline/db/influx_json.hpp"
#include "timeline/query.hpp"

namespace {

using timeline::db::Response;
using timeline::db::Series;
using timeline::db::StatementResult;
using timeline::db::Value;

void Require(bool ok, const char* what) { fuzz_support::Require(ok, "influx_answer_fuzz", what); }

std::string Text(const std::string& s) { return nlohmann::json(s).dump(); }

std::string Cell(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kString:
      return Text(v.text);
    case Value::Kind::kNumber: {
      const auto n = nlohmann::json::parse(v.text, nullptr, false);
      Require(!n.is_discarded() && n.is_number(), "a number cell does not hold number text");
      return v.text;
    }
    case Value::Kind::kBool:
      Require(v.text == "true" || v.text == "false", "a bool cell is neither true nor false");
      return v.text;
  }
  return "?";
}

// Every part of the answer under the server's keys; numbers as their kept text.
std::string Encode(const Response& r) {
  std::string out = "{\"results\":[";
  for (std::size_t i = 0; i < r.results.size(); ++i) {
    const StatementResult& res = r.results[i];
    if (i) out += ',';
    out += "{\"statement_id\":" + std::to_string(res.statement_id) + ",\"series\":[";
    for (std::size_t j = 0; j < res.series.size(); ++j) {
      const Series& s = res.series[j];
      if (j) out += ',';
      out += "{\"name\":" + Text(s.name) + ",\"tags\":{";
      bool first = true;
      for (const auto& [k, v] : s.tags) {
        if (!first) out += ',';
        first = false;
        out += Text(k) + ":" + Text(v);
      }
      out += "},\"columns\":[";
      for (std::size_t c = 0; c < s.columns.size(); ++c) out += (c ? "," : "") + Text(s.columns[c]);
      out += "],\"values\":[";
      for (std::size_t row = 0; row < s.values.size(); ++row) {
        out += row ? ",[" : "[";
        for (std::size_t c = 0; c < s.values[row].size(); ++c) {
          out += (c ? "," : "") + Cell(s.values[row][c]);
        }
        out += ']';
      }
      out += "],\"partial\":";
      out += s.partial ? "true" : "false";
      out += '}';
    }
    out += "],\"error\":" + Text(res.error) + "}";
  }
  out += "],\"error\":" + Text(r.error) + "}";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Here rather than in LLVMFuzzerInitialize, which the corpus replay does not call.
  static const bool kReady = [] {
    fuzz_support::QuietLog();
    return true;
  }();
  (void)kReady;
  auto answer = timeline::db::ParseResponse({reinterpret_cast<const char*>(data), size});
  if (!answer.ok()) {
    (void)answer.error().text();
    return 0;
  }
  (void)timeline::db::ResponseError(*answer);

  const std::string first = Encode(*answer);
  auto again = timeline::db::ParseResponse(first);
  Require(again.ok(), "a written-out answer does not read");
  Require(Encode(*again) == first, "a written-out answer reads to another answer");

  // The page path of the timeline over whatever came back.
  std::vector<timeline::ResponseMsg> events = timeline::constructMessage(answer->results);
  std::size_t rows = 0;
  if (!answer->results.empty() && !answer->results.front().series.empty()) {
    rows = answer->results.front().series.front().values.size();
  }
  Require(events.size() == rows, "not one event per row of the page");
  korakit::KoraMessage report = korakit::NewMessage(
      "evt.timeline.report", "slate_kite", std::string(korakit::kVTypeObject),
      timeline::ResponseBase(&events, static_cast<std::int64_t>(rows)), std::nullopt, std::nullopt);
  auto payload = report.SerializeToJson();
  Require(payload.ok(), "a page read from the store cannot be published");
  auto back = korakit::NewMessageFromBytes(*payload);
  Require(back.ok(), "a published page does not parse as a bus message");
  return 0;
}
