// Timeline queries and deletions from apps: a page of events between two times with the total
// count, and the removal of one stored event.

#include "timeline/query.hpp"

#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/gofmt.hpp"
#include "korakit/message.hpp"
#include "logging/logger.hpp"
#include "timeline/parse_int.hpp"

namespace timeline {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kDefaultFrom = "1970-01-10T00:00:00Z";
// There is no time condition, so the total is for the whole measurement and not for the requested
// window. COUNT(value) skips points that have no "value" field.
constexpr std::string_view kCountStatement =
    "SELECT COUNT(value) FROM \"timeline-retention\".\"alarm\"";

// A result cell seen through the log verbs: %T names its kind, %v shows it.
struct Cell {
  // A reference, so a Cell must not outlive the value it shows; it is made as a temporary inside
  // the log call.
  const db::Value& v;
};

void go_text(std::string& out, const Cell& c, bool) { out += c.v.IsNull() ? "<nil>" : c.v.text; }

// The switch has no default, which lets the compiler warn when a new kind is added. Null leaves
// the switch and gets the same "<nil>" that %v shows.
std::string go_type_name(const Cell& c) {
  switch (c.v.kind) {
    case db::Value::Kind::kString:
      return "string";
    case db::Value::Kind::kNumber:
      return "number";
    case db::Value::Kind::kBool:
      return "bool";
    case db::Value::Kind::kNull:
      break;
  }
  return "<nil>";
}

// The cell as JSON, of the kind the server sent; a number keeps its decimal text where JSON can.
OrderedJson CellJson(const db::Value& v) {
  switch (v.kind) {
    case db::Value::Kind::kString:
      return v.text;
    case db::Value::Kind::kNumber: {
      // The third argument turns exceptions off: text that is not JSON gives a discarded value,
      // which is not a number, and the text is then sent as a string. "42" becomes the number 42,
      // while "NaN" becomes the string "NaN".
      OrderedJson n = OrderedJson::parse(v.text, nullptr, false);
      return n.is_number() ? n : OrderedJson(v.text);
    }
    case db::Value::Kind::kBool:
      return v.text == "true";
    case db::Value::Kind::kNull:
      break;
  }
  // Null becomes an empty string, matching what Row gives for a null cell, so an app sees "" in
  // both cases.
  return "";
}

// One row read by column name; an absent column or a null reads as the empty string.
class Row {
 public:
  // Keeps references to the series and to the row, so both must outlive this object.
  Row(const db::Series& series, const std::vector<db::Value>& values)
      : series_(series), values_(values) {}

  const db::Value& operator[](std::string_view column) const {
    // Bounded by both lengths, so a row shorter than the column list reads its missing cells as
    // empty instead of running past the end. If a name occurs twice, the first column decides.
    for (std::size_t i = 0; i < series_.columns.size() && i < values_.size(); ++i) {
      if (series_.columns[i] == column) return values_[i].IsNull() ? empty_ : values_[i];
    }
    return empty_;
  }

 private:
  const db::Series& series_;
  const std::vector<db::Value>& values_;
  // A string value, not a null, so an absent or null cell passes the callers' kString checks
  // without a warning. It is a member because operator[] returns a reference to it, valid as long
  // as the Row.
  const db::Value empty_ = db::Value::String("");
};

// "event_id" and "severity" are stored as decimal text; `wrong_kind` and `not_number` are the
// warnings for a cell of another kind and for text that is not a number.
std::int64_t ReadNumber(const Row& row, std::string_view column, std::string_view wrong_kind,
                        std::string_view not_number) {
  // A copy, because a cell of the wrong kind is replaced below. The empty text put in its place is
  // refused by ParseInt32, so such a cell logs both warnings and reads as 0. An absent or null
  // cell logs just the second.
  db::Value text = row[column];
  if (text.kind != db::Value::Kind::kString) {
    logging::Warnf(wrong_kind, Cell{text});
    text = db::Value::String("");
  }
  auto n = ParseInt32(text.text);
  // Text outside 32 bits fails here too: "2147483647" is read, "2147483648" gives 0.
  if (!n.ok()) {
    logging::Warnf(not_number, text.text, n.error());
    return 0;
  }
  return *n;
}

std::string ReadString(const Row& row, std::string_view column, std::string_view wrong_kind) {
  const db::Value& v = row[column];
  if (v.kind != db::Value::Kind::kString) {
    logging::Warnf(wrong_kind, Cell{v});
    return "";
  }
  return v.text;
}

// The current time in the hub's local zone, to the nanosecond.
tesselkit::model::Timestamp LocalNow(std::chrono::system_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  // Floor rather than truncation keeps Nanos between 0 and 999999999 before 1970 as well: half a
  // second before the epoch is -1 seconds and 500000000 nanoseconds.
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  tesselkit::model::Timestamp t;
  t.UnixSeconds = secs.count();
  t.Nanos = static_cast<std::int32_t>((ns - secs).count());
  const time_t tt = static_cast<time_t>(t.UnixSeconds);
  struct tm local {};
  // localtime_r writes to the caller's struct, whereas localtime shares one static buffer between
  // threads. If it fails, the offset is left untouched.
  if (localtime_r(&tt, &local) != nullptr)
    t.OffsetSeconds = static_cast<std::int32_t>(local.tm_gmtoff);
  return t;
}

// What a request that failed to decode still says: every key that reads on its own, so the
// error line shows the rest of what the app asked for.
AppRequest ReadableKeys(std::string_view text) {
  AppRequest req;
  auto parsed = json_decode::Parse(text);
  // Text that is not a JSON object has no keys to save, so the error line shows a request with
  // default values.
  if (!parsed.ok() || !parsed->is_object()) return req;
  for (const auto& [key, value] : parsed->items()) {
    json_decode::Json one = json_decode::Json::object();
    one[key] = value;
    // Each key is decoded alone into a copy, which replaces the result only on success, so a
    // failing key leaves no partial value behind. With {"start": 5, "limit": "x"}, Start is 5 and
    // Limit stays 0.
    AppRequest trial = req;
    if (!json_decode::Decode(one, trial)) req = std::move(trial);
  }
  return req;
}

}  // namespace

const json_decode::Fields<AppRequest>& JsonFields(const AppRequest*) {
  static const auto fields = json_decode::Fields<AppRequest>("AppRequest")
                                 .Field("start", &AppRequest::Start)
                                 .Field("limit", &AppRequest::Limit)
                                 .Field("from", &AppRequest::From)
                                 .Field("to", &AppRequest::To)
                                 .Field("filters", &AppRequest::Filters);
  return fields;
}

// Lets the log verbs print a request; processAppRequest uses it with %+v when decoding fails.
void go_text(std::string& out, const AppRequest& r, bool plus) {
  gofmt::StructWriter(out, plus)
      .Field("Start", r.Start)
      .Field("Limit", r.Limit)
      .Field("From", r.From)
      .Field("To", r.To)
      .Field("Filters", r.Filters)
      .Done();
}

std::string go_type_name(const AppRequest&) { return "timeline.AppRequest"; }

// "2024-01-02T03:04:05" fills positions 0 to 18, so "2024-01-02T03:04:05,25Z" has its comma at 19
// and is parsed as "2024-01-02T03:04:05.25Z". The size is tested first because shorter text has no
// position 19.
base::Result<tesselkit::model::Timestamp> ParseRequestTime(std::string_view text) {
  // Position 19 is where a fraction starts; a comma there is the same fraction as a period.
  if (text.size() > 19 && text[19] == ',') {
    std::string period(text);
    period[19] = '.';
    return tesselkit::model::ParseRfc3339(period);
  }
  return tesselkit::model::ParseRfc3339(text);
}

// A null pointer gives "events": null, while an empty vector gives an empty array. The total is
// taken as JSON so that a count cell can be passed on in the form CellJson gave it.
OrderedJson ResponseBase(const std::vector<ResponseMsg>* events, const OrderedJson& total) {
  OrderedJson out = OrderedJson::object();
  if (events == nullptr) {
    out["events"] = nullptr;
  } else {
    OrderedJson list = OrderedJson::array();
    for (const ResponseMsg& e : *events) list.push_back(ToJson(e));
    out["events"] = std::move(list);
  }
  out["total"] = total;
  return out;
}

OrderedJson ToJson(const ResponseMsg& msg) {
  const ResponseData& d = msg.Data;
  OrderedJson data = OrderedJson::object();
  data["device_name"] = d.DeviceName;
  data["room_name"] = d.RoomName;
  data["area_name"] = d.AreaName;
  data["value"] = d.Value;
  data["threshold"] = d.Threshold;
  data["note_en"] = d.NoteEn;
  data["note_no"] = d.NoteNo;
  data["type"] = d.Type;
  data["actor"] = tesselkit::model::ToJsonValue(d.Actor);
  // A default-constructed JSON value is null, so an event without identification lacks this key
  // altogether instead of carrying an empty object.
  if (!d.AccessControl.is_null()) data["access_control"] = d.AccessControl;

  OrderedJson out = OrderedJson::object();
  out["event_id"] = msg.EventId;
  out["severity"] = msg.Severity;
  out["timestamp"] = msg.Timestamp;
  out["data"] = std::move(data);
  return out;
}

// Cells are looked up by column name, so the column order of the SELECT * does not matter. A bad
// cell costs a warning and its own value, not the event.
std::vector<ResponseMsg> constructMessage(const std::vector<db::StatementResult>& results) {
  std::vector<ResponseMsg> events;
  if (results.empty() || results.front().series.empty()) {
    logging::Errorf("[timeline] No columns in the response");
    return events;
  }
  const db::Series& series = results.front().series.front();
  events.reserve(series.values.size());
  for (const std::vector<db::Value>& values : series.values) {
    const Row row(series, values);
    ResponseMsg e;
    e.EventId = ReadNumber(row, "event_id", "[timeline] event_id invalid type %T",
                           "[timeline] event_id invalid type %T err %v");
    e.Severity = ReadNumber(row, "severity", "[timeline] severity invalid type %T",
                            "[timeline] severity invalid type %T err %v");
    // Row turns a missing or null time into an empty string, which is accepted here; the warning
    // is for a number or a bool.
    if (const db::Value& t = row["time"]; t.kind == db::Value::Kind::kString) {
      e.Timestamp = t.text;
    } else {
      logging::Warnf("[timeline] Invalid timestamp format(%T)", Cell{t});
    }
    ResponseData& d = e.Data;
    d.Actor.Name.Fullname =
        ReadString(row, "user_fullname", "[timeline] user_fullname invalid type %T");
    d.Actor.UID = ReadString(row, "user_uuid", "[timeline] user_uuid invalid type %T");
    d.NoteEn = ReadString(row, "note_en", "[timeline] note_en invalid type %T");
    d.NoteNo = ReadString(row, "note_no", "[timeline] note_no invalid type %T");
    // From here the cells skip the kind check of ReadString: a numeric value stays a number in the
    // answer, and a bool stays a bool.
    d.DeviceName = CellJson(row["device_name"]);
    d.RoomName = CellJson(row["room_name"]);
    d.AreaName = CellJson(row["area_name"]);
    d.Value = CellJson(row["value"]);
    d.Threshold = CellJson(row["threshold"]);
    d.Type = CellJson(row["type"]);
    // This one cell decides the whole block: without an identification, the alias, slot and other
    // access columns are not read, and AccessControl stays null for ToJson to leave out.
    if (const db::Value& id = row["identification"]; !(id.IsNull() || id.text.empty())) {
      // Written in key order, as apps have always received it.
      d.AccessControl = OrderedJson::object();
      d.AccessControl["Alias"] = CellJson(row["alias"]);
      d.AccessControl["Id_type"] = CellJson(row["id_type"]);
      d.AccessControl["Identification"] = CellJson(id);
      d.AccessControl["Permission"] = CellJson(row["permission"]);
      d.AccessControl["Slot"] = CellJson(row["slot"]);
      d.AccessControl["User_id"] = CellJson(row["user_id"]);
    }
    events.push_back(std::move(e));
  }
  return events;
}

void QueryHandler::RequestPage(const korakit::KoraMessage& msg) {
  // The message is captured by value because the work runs later on the database thread, when the
  // caller's reference may be gone.
  worker_.Submit(kBusOrigin, [this, msg] { processAppRequest(msg); });
}

void QueryHandler::RequestDelete(const korakit::KoraMessage& msg) {
  worker_.Submit(kBusOrigin, [this, msg] {
    // The handler returns its error instead of sending it, so the report is made here. A
    // successful deletion sends nothing from here.
    if (base::Error err = cmdTimelineDeleteHandler(msg)) outbound_.deliverDeleteError(err);
  });
}

void QueryHandler::processAppRequest(const korakit::KoraMessage& msg) {
  std::string text = msg.ValueObj;
  if (text.empty() && msg.ValueType == korakit::kVTypeObject) {
    // Built inside the service rather than received: the value is held as JSON already.
    if (const auto* j = std::get_if<OrderedJson>(&msg.Value)) text = j->dump();
  }
  AppRequest req;
  if (base::Error err = json_decode::DecodeText(text, req)) {
    logging::Write(logging::Level::kError,
                   gofmt::Sprintf("[timeline] Error parsing app request %+v", ReadableKeys(text)),
                   {logging::F("error", err)});
    return;
  }

  // The answer starts as events null and total 0, and is delivered like that when a statement
  // reports an error or the page has no series. Its value is replaced only once events have been
  // read.
  korakit::KoraMessage answer =
      korakit::NewMessage("evt.timeline.report", "slate_kite", std::string(korakit::kVTypeObject),
                          ResponseBase(nullptr, 0), std::nullopt, std::nullopt);

  if (req.From.empty()) {
    req.From = kDefaultFrom;
  } else if (auto from = ParseRequestTime(req.From); !from.ok()) {
    logging::Errorf("[timeline] Parsing FROM=%s time err:%v", req.From, from.error());
  }
  if (req.To.empty()) {
    // With the current time as the upper bound, events stamped later than now are left out of the
    // page.
    req.To = tesselkit::model::FormatRfc3339(LocalNow(clock_.WallNow()));
  } else if (auto to = ParseRequestTime(req.To); !to.ok()) {
    logging::Errorf("[timeline] Parsing TO=%s time err:%v", req.To, to.error());
  }
  auto from = ParseRequestTime(req.From);
  auto to = ParseRequestTime(req.To);
  if (!from.ok() || !to.ok()) {
    logging::Errorf("[timeline] Invalid time format in request FROM=%s TO=%s", req.From, req.To);
    return;
  }
  // Formatting the parsed times again means that the quoted parts of the statement come from the
  // formatter and not from the app's own text. It also gives both bounds one notation, whether a
  // fraction came with a comma or a period.
  req.From = tesselkit::model::FormatRfc3339(*from);
  req.To = tesselkit::model::FormatRfc3339(*to);

  // Start and Limit are integers, so they add only digits and perhaps a sign. Start 20 with Limit
  // 10 ends in "LIMIT 10 OFFSET 20", the third page of ten, newest first; Limit 0 becomes 1000.
  const std::string statement = "SELECT * FROM \"timeline-retention\".\"alarm\" WHERE time > '" +
                                req.From + "' AND time < '" + req.To +
                                "' ORDER BY \"time\" DESC LIMIT " +
                                std::to_string(req.Limit == 0 ? kMaxPage : req.Limit) + " OFFSET " +
                                std::to_string(req.Start);
  logging::Tracef("%s", statement);

  auto page = store_.Query(statement);
  // A failed query and an empty result list both end the request without an answer, unlike an
  // error inside a statement result, which is handled further down.
  if (!page.ok()) {
    logging::Errorf("[timeline] Error querying timeline: %v", page.error());
    return;
  }
  if (page->empty()) {
    logging::Warnf("[timeline] Empty response from DB");
    return;
  }
  auto count = store_.Query(kCountStatement);
  if (!count.ok()) {
    logging::Errorf("[timeline] Error querying total count: %v", count.error());
    return;
  }
  if (count->empty()) {
    logging::Warnf("[timeline] Empty total count response from DB");
    return;
  }

  const db::StatementResult& pageResult = page->front();
  const db::StatementResult& countResult = count->front();
  // A query can succeed as a whole while one of its statements carries an error, so both error
  // texts are checked. A window without events has no series and also takes the else branch, even
  // though both texts are empty.
  if (pageResult.error.empty() && countResult.error.empty() && !pageResult.series.empty()) {
    std::vector<ResponseMsg> events = constructMessage(*page);
    if (!events.empty()) {
      // The server answers a count over no matching points (a timeline of custom messages
      // only) with no series at all: that total is 0. A series without its row of two values
      // gives no total, and no answer is better than a made-up one.
      OrderedJson total = 0;
      if (!countResult.series.empty()) {
        const db::Series& series = countResult.series.front();
        // Column 0 of the count row is the time and column 1 is the count, hence the need for two
        // values. A row holding "1970-01-01T00:00:00Z" and 42 gives a total of 42.
        if (series.values.empty() || series.values.front().size() < 2) {
          logging::Errorf("[timeline] No total count in response from DB, request dropped");
          return;
        }
        total = CellJson(series.values.front()[1]);
      }
      answer.Value = ResponseBase(&events, total);
    } else {
      logging::Errorf("[timeline] Empty rsp from db %v", std::vector<std::string>{});
    }
  } else {
    logging::Warnf("[timeline] Query failed %s:%s", pageResult.error, countResult.error);
  }
  outbound_.deliverAnswer(answer);
}

base::Error QueryHandler::cmdTimelineDeleteHandler(const korakit::KoraMessage& msg) {
  auto value = msg.GetStrMapValue();
  if (!value.ok()) return base::Errorf("[timeline] Delete custom msg err: %w", value.error());
  const std::map<std::string, std::string>& request = *value;

  // An absent key and an empty value look the same to the checks below, and both are reported as
  // missing.
  auto find = [&request](const char* key) {
    auto it = request.find(key);
    return it == request.end() ? std::string() : it->second;
  };
  const std::string timestamp = find("timestamp");
  if (timestamp.empty()) return base::Errorf("[timeline] timestamp is missing in %v", request);
  const std::string eventId = find("event_id");
  if (eventId.empty()) return base::Errorf("[timeline] event_id is missing in %v", request);
  // The parsed number is dropped, as this is only a check. DeletePoint gets the text as sent, so
  // "007" is passed on as "007" and not as 7.
  if (!ParseInt32(eventId).ok()) {
    return base::Errorf("[timeline] event_id must be numeric, got: %s", eventId);
  }
  auto parsed = ParseRequestTime(timestamp);
  if (!parsed.ok()) return base::Errorf("failed to parse time: %w", parsed.error());

  // The store's nanosecond clock spans 1677 to 2262; nothing outside can have been stored.
  using Limits = std::numeric_limits<std::int64_t>;
  // The limits divide to -9223372036 and 9223372036 seconds, and both are refused. The largest
  // accepted second, 9223372035, still leaves room for 999999999 nanoseconds, so the sum below
  // cannot overflow 64 bits.
  if (parsed->UnixSeconds <= Limits::min() / 1'000'000'000 ||
      parsed->UnixSeconds >= Limits::max() / 1'000'000'000) {
    return base::Errorf("failed to parse time: %w",
                        base::Error::New("time out of the store's range: " + timestamp));
  }
  // Seconds and nanoseconds add up to a nanosecond duration, so the fraction the app passed back
  // is kept to the last digit when the point is named.
  const db::Time time{std::chrono::seconds(parsed->UnixSeconds) +
                      std::chrono::nanoseconds(parsed->Nanos)};
  return store_.DeletePoint("alarm", time, eventId);
}

}  // namespace timeline
