// Timeline queries and deletions on a scripted store: the statements sent, the answers put on
// the subscriber queue, and the lines logged when a request cannot be answered.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korakit/message.hpp"
#include "support/kora_messages.hpp"
#include "support/timeline_records_fixture.hpp"
#include "timeline/query.hpp"

namespace timeline::records_test::query_test {
namespace {

using korakit::KoraMessage;
using logging::Level;
using nlohmann::ordered_json;
using Lines = std::vector<testsupport::LogLine>;
using namespace std::chrono_literals;

// Script() compares statements with this text to tell the count query from the page query, so it
// must match what is sent character for character.
const std::string kCount = "SELECT COUNT(value) FROM \"timeline-retention\".\"alarm\"";

// 2024-03-02T12:00:00.123456789Z
const auto kNow = std::chrono::system_clock::time_point(
    std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::sys_days{std::chrono::year{2024} / 3 / 2}.time_since_epoch() + 12h +
        123456789ns));

// An unlimited request ("limit" 0 or absent) asks for one capped page.
std::string Page(const std::string& from, const std::string& to, int limit = kMaxPage,
                 int start = 0) {
  // Both bounds are exclusive, and LIMIT and OFFSET are written out even when the offset is 0. The
  // times go in as given, so callers pass them already normalised.
  return "SELECT * FROM \"timeline-retention\".\"alarm\" WHERE time > '" + from + "' AND time < '" +
         to + "' ORDER BY \"time\" DESC LIMIT " + std::to_string(limit) + " OFFSET " +
         std::to_string(start);
}

// A "cmd.timeline.get" as it arrives from the bus.
KoraMessage Get(const std::string& value, const std::string& val_t = "object") {
  // The value is raw text and not a json object, so the spelling of keys and the form of numbers
  // reach the parser exactly as a test writes them.
  return testsupport::BusMessageFromBroker({.serv = "slate_kite",
                                            .type = "cmd.timeline.get",
                                            .val_t = val_t,
                                            .val = value,
                                            .src = std::nullopt});
}

db::Value S(std::string s) { return db::Value::String(std::move(s)); }
// Numbers are carried as text, so "4.50" keeps its form until the code under test converts it.
db::Value N(std::string s) { return db::Value::Number(std::move(s)); }
const db::Value kNull = db::Value::Null();

// Wraps the series in one statement result without error. Answer({}) is therefore not the same as
// db::Response{}: the first has one result with no series and is answered as an empty window, the
// second has no results at all and gets no answer.
db::Response Answer(std::vector<db::Series> series) {
  db::Response r;
  r.results.push_back(db::StatementResult{0, std::move(series), ""});
  return r;
}

// The number is the second cell of the only row, behind a time that carries no meaning for a
// count.
db::Series CountSeries(db::Value n) {
  return db::Series{"alarm", {}, {"time", "count"}, {{S("1970-01-01T00:00:00Z"), std::move(n)}}};
}

class QueryTest : public RecordsTest {
 protected:
  // Zone and clock are fixed before the base class sets up, so whatever it creates already sees
  // the test's time.
  void SetUp() override {
    SetZone("UTC0");
    clock_.Set(kNow);
    RecordsTest::SetUp();
  }
  // TZ belongs to the whole process, so a zone set by one test would otherwise carry over into the
  // next.
  void TearDown() override { SetZone("UTC0"); }

  // Changing the variable alone is not enough: tzset() makes the C library read it again.
  static void SetZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

  // The page query gets `page`, the count query `count`.
  void Script(base::Result<db::Response> page, base::Result<db::Response> count) {
    // Both replies are captured by value because the function outlives this call. Every statement
    // other than the exact count query gets `page`.
    server_->on_query = [page, count](const db::fakes::Call& c) {
      return c.statement == kCount ? count : page;
    };
  }

  // Takes one message off the queue; nullopt means nothing was answered. The envelope is checked
  // here with non-fatal expectations, so the callers still get the value to compare. ordered_json
  // keeps the order of keys, which lets them compare whole dumps.
  std::optional<ordered_json> Answered() {
    std::optional<KoraMessage> m = answers_->try_recv();
    if (!m) return std::nullopt;
    EXPECT_EQ(m->Interface, "evt.timeline.report");
    EXPECT_EQ(m->Service, "slate_kite");
    EXPECT_EQ(m->ValueType, "object");
    EXPECT_EQ(m->CorrelationID, "");
    EXPECT_FALSE(m->Properties.has_value());
    const auto* v = std::get_if<ordered_json>(&m->Value);
    if (v == nullptr) {
      ADD_FAILURE() << "answer value is not JSON";
      // An empty JSON and not nullopt, so that a wrong value type is not mistaken for a missing
      // answer.
      return ordered_json();
    }
    return *v;
  }
};

// With no bounds given, the window runs from 1970-01-10 to the clock's time. The store returns no
// series, which is logged as a warning but still answered. The count query is sent too, yet its 3
// does not show: the total is 0 and "events" is null.
TEST_F(QueryTest, AnEmptyRequestAsksForACappedPageUpToNowAndAnEmptyWindowIsAnsweredEmpty) {
  Script(Answer({}), Answer({CountSeries(N("3"))}));
  t().processAppRequest(Get("{}"));
  EXPECT_EQ(Queries(),
            (std::vector<std::string>{
                Page("1970-01-10T00:00:00Z", "2024-03-02T12:00:00.123456789Z"), kCount}));
  EXPECT_EQ(log_.AtLeast(Level::kWarning), (Lines{{Level::kWarning, "[timeline] Query failed :"}}));
  std::optional<ordered_json> answer = Answered();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"events":null,"total":0})");
}

// Keys are matched without regard to case. Times keep their offset and are not moved to UTC; only
// the fraction is tidied: .500 becomes .5, .000 disappears, a comma is taken as a point, and
// digits after the ninth are cut, so ,1234567891234 becomes .123456789.
TEST_F(QueryTest, TimesAreNormalisedAndTheDefaultUpperBoundIsLocalTime) {
  struct Case {
    std::string request;
    const char* zone;
    std::string from, to;
    int limit, start;
  };
  const std::vector<Case> cases = {
      {R"({"from":"2024-03-01T10:00:00.500+01:00","limit":50,"start":10})", "UTC0",
       "2024-03-01T10:00:00.5+01:00", "2024-03-02T12:00:00.123456789Z", 50, 10},
      {R"({"FROM":"2024-03-01T10:00:00,1234567891234Z","To":"2024-03-01T11:00:00.000-02:30"})",
       "UTC0", "2024-03-01T10:00:00.123456789Z", "2024-03-01T11:00:00-02:30", kMaxPage, 0},
      // POSIX zones count west of Greenwich: "CET-1" is one hour east.
      {"{}", "CET-1", "1970-01-10T00:00:00Z", "2024-03-02T13:00:00.123456789+01:00", kMaxPage, 0},
      // A positive limit is the app's, beyond the cap too; a negative one goes to the server.
      {R"({"limit":5000,"from":"2024-03-01T10:00:00Z"})", "UTC0", "2024-03-01T10:00:00Z",
       "2024-03-02T12:00:00.123456789Z", 5000, 0},
      {R"({"limit":-1,"from":"2024-03-01T10:00:00Z"})", "UTC0", "2024-03-01T10:00:00Z",
       "2024-03-02T12:00:00.123456789Z", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Must precede the request, because the default upper bound is written in local time: 12:00
    // UTC under "CET-1" becomes 13:00 with +01:00.
    SetZone(c.zone);
    // Emptied in each round so that q[0] is this request's page query.
    server_->calls.clear();
    t().processAppRequest(Get(c.request));
    std::vector<std::string> q = Queries();
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q[0], Page(c.from, c.to, c.limit, c.start));
    // Any answer is thrown away; this test looks only at the statement.
    answers_->try_recv();
  }
}

// There are two ways to fail. A bad time gives two lines, one with the parse error and one with
// both bounds, in which a missing bound already shows its default. JSON of the wrong type gives a
// single line with the request as far as it was read, and the reason goes into an "error" field.
TEST_F(QueryTest, RequestsThatCannotBeReadAreLoggedAndNotAnswered) {
  struct Case {
    std::string value, val_t;
    Lines lines;
    bool error_field;
  };
  // The last case sends a JSON string whose content is {}: it is not unpacked a second time and
  // counts as unreadable.
  const std::vector<Case> cases = {
      {R"({"from":"yesterday"})",
       "object",
       {{Level::kError,
         "[timeline] Parsing FROM=yesterday time err:parsing time \"yesterday\" as "
         "\"2006-01-02T15:04:05Z07:00\": cannot parse \"yesterday\" as RFC 3339"},
        {Level::kError,
         "[timeline] Invalid time format in request FROM=yesterday "
         "TO=2024-03-02T12:00:00.123456789Z"}},
       false},
      {R"({"to":"2024-03-01 10:00:00Z"})",
       "object",
       {{Level::kError,
         "[timeline] Parsing TO=2024-03-01 10:00:00Z time err:parsing time \"2024-03-01 "
         "10:00:00Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"2024-03-01 10:00:00Z\" as "
         "RFC 3339"},
        {Level::kError,
         "[timeline] Invalid time format in request FROM=1970-01-10T00:00:00Z "
         "TO=2024-03-01 10:00:00Z"}},
       false},
      // Every other key is still read, so the line shows what the app meant.
      {R"({"start":"1","limit":10})",
       "object",
       {{Level::kError,
         "[timeline] Error parsing app request {Start:0 Limit:10 From: To: "
         "Filters:map[]}"}},
       true},
      {R"({"limit":1.5})",
       "object",
       {{Level::kError,
         "[timeline] Error parsing app request {Start:0 Limit:0 From: To: "
         "Filters:map[]}"}},
       true},
      {R"({"from":5,"filters":{"room":"hall"}})",
       "object",
       {{Level::kError,
         "[timeline] Error parsing app request {Start:0 Limit:0 From: To: "
         "Filters:map[room:hall]}"}},
       true},
      {R"("{}")",
       "string",
       {{Level::kError,
         "[timeline] Error parsing app request {Start:0 Limit:0 From: To: "
         "Filters:map[]}"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    log_.Clear();
    t().processAppRequest(Get(c.value, c.val_t));
    std::vector<Line> lines = log_.All();
    EXPECT_EQ(log_.AtLeast(Level::kError), c.lines);
    if (c.error_field) {
      // The line carries exactly one field, and its text is only required not to be empty.
      ASSERT_FALSE(lines.empty());
      ASSERT_EQ(lines.back().fields.size(), 1u);
      EXPECT_EQ(lines.back().fields[0].name, "error");
      EXPECT_FALSE(lines.back().fields[0].value.empty());
    }
    // The request is refused before the store is asked, so no case leaves a statement behind.
    EXPECT_TRUE(Queries().empty());
    EXPECT_FALSE(Answered());
  }
}

// Null cells read as empty strings, and the texts "74" and "3" become numbers. A user without uuid
// has no such key in "actor", and only the second row, an access event, carries "access_control".
// The total of 57 comes from the count query and not from the two rows on the page.
TEST_F(QueryTest, APageIsAnsweredNewestFirstWithTheServersCount) {
  // Cells belong to columns by position, so each row needs its 17 cells in the order of the names.
  db::Series page{
      "alarm",
      {},
      {"time", "alias", "area_name", "device_id", "device_name", "event_id", "event_type",
       "identification", "note_en", "note_no", "room_name", "severity", "slot", "type",
       "user_fullname", "user_uuid", "value"},
      {
          {S("2024-03-01T10:00:02.5Z"), kNull, kNull, N("0"), kNull, S("74"), S("message"), kNull,
           S("Hello"), S("Hei"), kNull, S("3"), kNull, kNull, S("Ann"), kNull, kNull},
          {S("2024-03-01T10:00:01Z"), S("front"), S("Home"), N("12"), S("Lock"), S("88"),
           S("access"), S("1234"), kNull, kNull, S("Hall"), S("3"), S("2"), S("lock"), S("Bob"),
           S("u-2"), S("granted")},
      }};
  Script(Answer({page}), Answer({CountSeries(N("57"))}));
  t().processAppRequest(Get(R"({"limit":2})"));
  std::optional<ordered_json> answer = Answered();
  ASSERT_TRUE(answer);
  // Comparing the dump pins the order of the keys as well as their values.
  EXPECT_EQ(answer->dump(),
            R"({"events":[)"
            R"({"event_id":74,"severity":3,"timestamp":"2024-03-01T10:00:02.5Z","data":{)"
            R"("device_name":"","room_name":"","area_name":"","value":"","threshold":"",)"
            R"("note_en":"Hello","note_no":"Hei","type":"","actor":{"name":{"fullname":"Ann"}}}},)"
            R"({"event_id":88,"severity":3,"timestamp":"2024-03-01T10:00:01Z","data":{)"
            R"("device_name":"Lock","room_name":"Hall","area_name":"Home","value":"granted",)"
            R"("threshold":"","note_en":"","note_no":"","type":"lock",)"
            R"("actor":{"uuid":"u-2","name":{"fullname":"Bob"}},)"
            R"("access_control":{"Alias":"front","Id_type":"","Identification":"1234",)"
            R"("Permission":"","Slot":"2","User_id":""}}}],"total":57})");
  EXPECT_TRUE(log_.AtLeast(Level::kWarning).empty());
}

TEST_F(QueryTest, ACountWithoutItsRowIsLoggedAndNotAnswered) {
  // One event on the page, so the request is not answered as an empty window and the total has to
  // come from the count.
  const db::Series page{"alarm", {}, {"time", "event_id", "severity"}, {{S("t"), S("74"), S("3")}}};
  // Two ways to lack the number: no row at all, and a row that stops after its time cell.
  const std::vector<db::Response> counts = {
      Answer({db::Series{"alarm", {}, {"time", "count"}, {}}}),
      Answer({db::Series{"alarm", {}, {"time", "count"}, {{S("1970-01-01T00:00:00Z")}}}}),
  };
  for (const db::Response& count : counts) {
    log_.Clear();
    Script(Answer({page}), count);
    t().processAppRequest(Get("{}"));
    EXPECT_EQ(
        log_.AtLeast(Level::kWarning),
        (Lines{{Level::kError, "[timeline] No total count in response from DB, request dropped"}}));
    EXPECT_FALSE(Answered());
  }
}

// The request ends at the first reply that fails, with one line and no answer. A call that fails
// and a response carrying an error text are both logged as errors with the store's text; a
// response without results is only a warning.
TEST_F(QueryTest, StoreFailuresEndTheRequestWithoutAnAnswer) {
  const db::Response ok = Answer({CountSeries(N("1"))});
  struct Case {
    base::Result<db::Response> page, count;
    Lines lines;
  };
  // `ok` is a usable reply to either query. In the last two cases it stands in for the page so
  // that the handler gets as far as the count.
  const std::vector<Case> cases = {
      {base::Error::New("no answer"),
       ok,
       {{Level::kError, "[timeline] Error querying timeline: no answer"}}},
      {db::Response{{}, "bad statement"},
       ok,
       {{Level::kError, "[timeline] Error querying timeline: bad statement"}}},
      {db::Response{}, ok, {{Level::kWarning, "[timeline] Empty response from DB"}}},
      {ok,
       base::Error::New("down"),
       {{Level::kError, "[timeline] Error querying total count: down"}}},
      {ok, db::Response{}, {{Level::kWarning, "[timeline] Empty total count response from DB"}}},
  };
  for (const Case& c : cases) {
    log_.Clear();
    Script(c.page, c.count);
    t().processAppRequest(Get("{}"));
    EXPECT_EQ(log_.AtLeast(Level::kWarning), c.lines);
    EXPECT_FALSE(Answered());
  }
}

TEST(ConstructMessage, CellsOfTheWrongKindAreLoggedAndReadAsEmpty) {
  testsupport::LogCapture log;
  db::Series series{
      "alarm",
      {},
      {"time", "event_id", "severity", "user_fullname", "user_uuid", "note_en", "note_no", "value"},
      {{N("1709287200"), N("6"), S("x"), N("1"), db::Value::Bool(true), N("2"), N("3"),
        N("4.50")}}};
  std::vector<ResponseMsg> events = constructMessage({db::StatementResult{0, {series}, ""}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(ToJson(events[0]).dump(),
            R"({"event_id":0,"severity":0,"timestamp":"","data":{"device_name":"",)"
            R"("room_name":"","area_name":"","value":4.5,"threshold":"","note_en":"",)"
            R"("note_no":"","type":"","actor":{"name":{}}}})");
  // event_id warns twice: the number is refused and read as "", and "" then fails to parse.
  // severity is text already, so "x" warns once. The order is that in which the fields are read,
  // not that of the columns.
  EXPECT_EQ(log.AtLeast(Level::kWarning),
            (Lines{{Level::kWarning, "[timeline] event_id invalid type number"},
                   {Level::kWarning,
                    "[timeline] event_id invalid type string err parsing \"\": invalid syntax"},
                   {Level::kWarning,
                    "[timeline] severity invalid type string err parsing \"x\": invalid syntax"},
                   {Level::kWarning, "[timeline] Invalid timestamp format(number)"},
                   {Level::kWarning, "[timeline] user_fullname invalid type number"},
                   {Level::kWarning, "[timeline] user_uuid invalid type bool"},
                   {Level::kWarning, "[timeline] note_en invalid type number"},
                   {Level::kWarning, "[timeline] note_no invalid type number"}}));

  log.Clear();
  // A result without series gives an empty list and an error line, and does not throw.
  EXPECT_TRUE(constructMessage({db::StatementResult{}}).empty());
  EXPECT_EQ(log.AtLeast(Level::kError),
            (Lines{{Level::kError, "[timeline] No columns in the response"}}));
}

// The handler returns its failure as an error and not as a message; an empty text means that the
// deletion went through.
TEST_F(QueryTest, DeletionRequests) {
  // ValueType stays "str_map" whatever value is put in, so the case with a plain string shows that
  // the value actually held is what gets checked.
  auto Delete = [](korakit::Value v) {
    KoraMessage m;
    m.Service = "slate_kite";
    m.Interface = "cmd.timeline.delete";
    m.ValueType = "str_map";
    m.Value = std::move(v);
    return m;
  };
  using StrMap = std::map<std::string, std::string>;
  struct Case {
    korakit::Value value;
    std::string error;  // empty: deleted
    std::string statement;
  };
  // The order of checks shows in the cases: with "t" as the timestamp, an empty event_id or "7a"
  // is still reported first, so the time is parsed last. It is then converted to UTC,
  // 11:15:30+01:00 becoming 10:15:30Z, with its nine digits kept. An event_id of "+6" counts as
  // numeric and goes into the statement unchanged. The year 2300 parses but is refused as beyond
  // the store's range.
  const std::vector<Case> cases = {
      {StrMap{{"timestamp", "2024-03-01T11:15:30.123456789+01:00"}, {"event_id", "74"}}, "",
       "DELETE FROM \"alarm\" WHERE time = '2024-03-01T10:15:30.123456789Z' AND \"event_id\" = "
       "'74'"},
      {StrMap{{"timestamp", "2024-03-01T10:15:30,5Z"}, {"event_id", "+6"}}, "",
       "DELETE FROM \"alarm\" WHERE time = '2024-03-01T10:15:30.5Z' AND \"event_id\" = '+6'"},
      {std::string("x"),
       "[timeline] Delete custom msg err: invalid value=x type=map[string]string exp=string", ""},
      {StrMap{{"event_id", "74"}}, "[timeline] timestamp is missing in map[event_id:74]", ""},
      {StrMap{{"timestamp", "t"}, {"event_id", ""}},
       "[timeline] event_id is missing in map[event_id: timestamp:t]", ""},
      {StrMap{{"timestamp", "t"}, {"event_id", "7a"}},
       "[timeline] event_id must be numeric, got: 7a", ""},
      {StrMap{{"timestamp", "2024-03-01"}, {"event_id", "7"}},
       "failed to parse time: parsing time \"2024-03-01\" as \"2006-01-02T15:04:05Z07:00\": "
       "cannot parse \"2024-03-01\" as RFC 3339",
       ""},
      {StrMap{{"timestamp", "2300-01-01T00:00:00Z"}, {"event_id", "7"}},
       "failed to parse time: time out of the store's range: 2300-01-01T00:00:00Z", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Emptied so that the count of calls below covers this case alone.
    server_->calls.clear();
    base::Error err = t().cmdTimelineDeleteHandler(Delete(c.value));
    EXPECT_EQ(err.text(), c.error);
    if (c.statement.empty()) {
      // A refused request must not reach the store.
      EXPECT_TRUE(Queries().empty());
    } else {
      ASSERT_EQ(server_->Calls().size(), 1u);
      EXPECT_EQ(server_->Calls()[0].statement, c.statement);
      EXPECT_EQ(server_->Calls()[0].precision, "ms");
    }
  }

  // The store's own failure is the handler's error.
  server_->on_query = [](const db::fakes::Call&) {
    // The call itself succeeds here and the failure is a text inside the response; the handler has
    // to look there too and pass it on unchanged.
    return base::Result<db::Response>(db::Response{{}, "database not found: timeline"});
  };
  EXPECT_EQ(t().cmdTimelineDeleteHandler(
                   Delete(StrMap{{"timestamp", "2024-03-01T10:15:30Z"}, {"event_id", "74"}}))
                .text(),
            "database not found: timeline");
}

}  // namespace
}  // namespace timeline::records_test::query_test
