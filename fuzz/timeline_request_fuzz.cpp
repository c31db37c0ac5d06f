// Timeline requests from apps, as bus payloads: "cmd.timeline.get" and "cmd.timeline.delete".
// Whatever the payload, handling it never crashes or throws; the page query is sent exactly when
// the request reads and both of its times parse, its statement is the fixed one with the two
// times in canonical form (the same instants the app asked for) and the page size and offset as
// numbers, and one answer goes out for it; a deletion goes to the store only for a request that
// passed every check, and then as one statement naming exactly that instant and event number.
// Request times that parse print back to text that parses to the same time.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_decode.hpp"
#include "korakit/message.hpp"
#include "tesselkit/model/values.hpp"
#include "timeline/query.hpp"
#include "timeline_fixture.hpp"

namespace {

using tesselkit::model::Timestamp;
using timeline::db::Response;
using timeline::db::Value;

void Require(bool ok, const char* what) {
  fuzz_support::Require(ok, "timeline_request_fuzz", what);
}

constexpr std::string_view kPagePrefix =
    "SELECT * FROM \"timeline-retention\".\"alarm\" WHERE time > '";
constexpr std::string_view kCount = "SELECT COUNT(value) FROM \"timeline-retention\".\"alarm\"";
constexpr std::string_view kDeletePrefix = "DELETE FROM \"alarm\" WHERE time = '";

// A parsed time prints to text that parses to the same time, and prints the same again.
void CheckTimeText(const std::string& text) {
  auto t = timeline::ParseRequestTime(text);
  if (!t.ok()) return;
  const std::string printed = tesselkit::model::FormatRfc3339(*t);
  auto back = timeline::ParseRequestTime(printed);
  Require(back.ok(), "a printed request time does not parse");
  Require(*back == *t, "a printed request time parses to another time");
  Require(tesselkit::model::FormatRfc3339(*back) == printed, "printing a time is not stable");
}

bool SameInstant(const Timestamp& a, const Timestamp& b) {
  return a.UnixSeconds == b.UnixSeconds && a.Nanos == b.Nanos;
}

// Reads the quoted time literal at `pos` and moves past its closing quote. The literal must be
// canonical RFC 3339 text and hold no quote or backslash.
Timestamp TakeTimeLiteral(const std::string& statement, std::size_t& pos) {
  const std::size_t end = statement.find('\'', pos);
  Require(end != std::string::npos, "a time literal is not closed");
  const std::string literal = statement.substr(pos, end - pos);
  Require(literal.find('\\') == std::string::npos, "a time literal holds a backslash");
  auto t = tesselkit::model::ParseRfc3339(literal);
  Require(t.ok(), "a time literal in a statement does not parse");
  pos = end + 1;
  return *t;
}

void CheckPageQuery(const timeline::AppRequest& req, const std::string& statement) {
  Require(statement.compare(0, kPagePrefix.size(), kPagePrefix) == 0,
          "the page query does not start as it should");
  std::size_t pos = kPagePrefix.size();
  const Timestamp from = TakeTimeLiteral(statement, pos);
  constexpr std::string_view kMiddle = " AND time < '";
  Require(statement.compare(pos, kMiddle.size(), kMiddle) == 0, "the page query's middle changed");
  pos += kMiddle.size();
  const Timestamp to = TakeTimeLiteral(statement, pos);
  const std::int32_t limit = req.Limit == 0 ? timeline::kMaxPage : req.Limit;
  const std::string tail = " ORDER BY \"time\" DESC LIMIT " + std::to_string(limit) + " OFFSET " +
                           std::to_string(req.Start);
  Require(statement.substr(pos) == tail, "the page query's end is not its size and offset");

  const std::string asked_from = req.From.empty() ? "1970-01-10T00:00:00Z" : req.From;
  Require(SameInstant(from, *timeline::ParseRequestTime(asked_from)),
          "the query is not from the time asked for");
  if (!req.To.empty()) {
    Require(SameInstant(to, *timeline::ParseRequestTime(req.To)),
            "the query is not to the time asked for");
  }
}

void CheckDelete(const korakit::KoraMessage& msg, const std::vector<std::string>& statements) {
  Require(statements.size() == 1, "an accepted deletion did not send exactly one statement");
  const std::string& statement = statements.front();
  Require(statement.compare(0, kDeletePrefix.size(), kDeletePrefix) == 0,
          "the deletion does not start as it should");
  auto request = msg.GetStrMapValue();
  Require(request.ok(), "a deletion was accepted from a value that is not a text map");
  const std::string timestamp = request->at("timestamp");
  const std::string event_id = request->at("event_id");
  for (char c : event_id) {
    Require((c >= '0' && c <= '9') || c == '-' || c == '+', "an accepted event_id is not numeric");
  }
  std::size_t pos = kDeletePrefix.size();
  const Timestamp at = TakeTimeLiteral(statement, pos);
  Require(SameInstant(at, *timeline::ParseRequestTime(timestamp)),
          "the deletion names another instant than the request");
  Require(statement.substr(pos) == " AND \"event_id\" = '" + event_id + "'",
          "the deletion names another event than the request");
}

// A page of one stored event and a total, so an accepted request gets a full answer.
base::Result<Response> Answer(const timeline::db::fakes::Call& call) {
  Response r;
  r.results.emplace_back();
  timeline::db::Series s;
  s.name = "alarm";
  if (call.statement.rfind("SELECT COUNT", 0) == 0) {
    s.columns = {"time", "count"};
    s.values = {{Value::String("1970-01-01T00:00:00Z"), Value::Number("1")}};
  } else if (call.statement.rfind("SELECT *", 0) == 0) {
    s.columns = {"time", "event_id", "severity", "note_en", "device_name"};
    s.values = {{Value::String("2024-05-01T10:00:00Z"), Value::String("12"), Value::String("3"),
                 Value::String("Smoke"), Value::String("Hall")}};
  } else {
    return r;
  }
  r.results.front().series.push_back(s);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Here rather than in LLVMFuzzerInitialize, which the corpus replay does not call.
  static const bool kReady = [] {
    fuzz_support::QuietLog();
    fuzz_support::TimelineFixture::Get().server->on_query = Answer;
    return true;
  }();
  (void)kReady;
  auto msg = korakit::NewMessageFromBytes({reinterpret_cast<const char*>(data), size});
  if (!msg) return 0;
  fuzz_support::TimelineFixture& f = fuzz_support::TimelineFixture::Get();

  // Page query.
  std::string text = msg->ValueObj;
  if (text.empty() && msg->ValueType == korakit::kVTypeObject) {
    if (const auto* j = std::get_if<nlohmann::ordered_json>(&msg->Value)) text = j->dump();
  }
  timeline::AppRequest req;
  const bool reads = !json_decode::DecodeText(text, req);
  CheckTimeText(req.From);
  CheckTimeText(req.To);
  const bool times_parse = (req.From.empty() || timeline::ParseRequestTime(req.From).ok()) &&
                           (req.To.empty() || timeline::ParseRequestTime(req.To).ok());

  f.Reset();
  f.parts.processAppRequest(*msg);
  std::vector<std::string> statements = f.server->Statements();
  std::vector<korakit::KoraMessage> answers = f.Answers();
  if (reads && times_parse) {
    Require(statements.size() == 2, "an accepted request did not ask for a page and a count");
    CheckPageQuery(req, statements[0]);
    Require(statements[1] == kCount, "the count statement changed");
    Require(answers.size() == 1, "an accepted request did not get exactly one answer");
    const korakit::KoraMessage& a = answers.front();
    Require(a.Interface == "evt.timeline.report", "the answer is not a timeline report");
    const auto* value = std::get_if<nlohmann::ordered_json>(&a.Value);
    Require(value != nullptr && (*value)["events"].size() == 1 && (*value)["total"] == 1,
            "the answer does not carry the page and the total");
    Require(a.SerializeToJson().ok(), "the answer cannot be published");
  } else {
    Require(statements.empty(), "a refused request reached the store");
    Require(answers.empty(), "a refused request was answered");
  }

  // Deletion.
  if (auto map = msg->GetStrMapValue(); map.ok()) {
    if (auto it = map->find("timestamp"); it != map->end()) CheckTimeText(it->second);
  }
  f.Reset();
  const base::Error err = f.parts.cmdTimelineDeleteHandler(*msg);
  statements = f.server->Statements();
  if (err) {
    Require(statements.empty(), "a refused deletion reached the store");
    (void)err.text();
  } else {
    CheckDelete(*msg, statements);
  }
  Require(f.Answers().empty(), "a deletion answered on the bus by itself");
  return 0;
}
