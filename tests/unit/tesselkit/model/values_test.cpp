/*
 * Checks how time values and model records are read from text and printed. The timestamp tests
 * parse RFC 3339 text, compare seconds and nanoseconds, write the value back and print it with %v;
 * a second list holds text that must be refused. The last test builds records by hand and compares
 * their %v, %+v and %T output with the exact text Go's fmt package would give.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/gofmt.hpp"
#include "tesselkit/model/model.hpp"

namespace {

using tesselkit::model::Any;
using tesselkit::model::FormatRfc3339;
using tesselkit::model::Json;
using tesselkit::model::ParseRfc3339;
using tesselkit::model::RawJson;
using tesselkit::model::Timestamp;

// The offset is subtracted to get Unix time but kept for writing: 13:45:10.5+02:00 is stored as
// 11:45:10.5 UTC and still written with +02:00. A null written means the output must equal the
// input. It differs in two rows: a tenth fraction digit is cut, and .000+00:00 shrinks to Z.
TEST(TimestampTest, ReadsRfc3339AndWritesItBack) {
  struct Case {
    const char* text;
    std::int64_t unix_seconds;
    std::int32_t nanos;
    const char* written;  // nullptr: as read
    const char* printed;  // %v
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, nullptr, "1970-01-01 00:00:00 +0000 UTC"},
      {"2024-05-01T13:45:10.5+02:00", 1714563910, 500000000, nullptr,
       "2024-05-01 13:45:10.5 +0200 +0200"},
      {"2024-02-29T23:59:59.123456789-05:30", 1709270999, 123456789, nullptr,
       "2024-02-29 23:59:59.123456789 -0530 -0530"},
      {"0001-01-01T00:00:00Z", Timestamp::kZeroUnixSeconds, 0, nullptr,
       "0001-01-01 00:00:00 +0000 UTC"},
      {"2024-05-01T00:00:00.1234567891Z", 1714521600, 123456789, "2024-05-01T00:00:00.123456789Z",
       "2024-05-01 00:00:00.123456789 +0000 UTC"},
      {"2024-05-01T00:00:00.000+00:00", 1714521600, 0, "2024-05-01T00:00:00Z",
       "2024-05-01 00:00:00 +0000 UTC"},
  };
  for (const Case& c : cases) {
    auto t = ParseRfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    EXPECT_EQ(t->UnixSeconds, c.unix_seconds) << c.text;
    EXPECT_EQ(t->Nanos, c.nanos) << c.text;
    EXPECT_EQ(FormatRfc3339(*t), c.written ? c.written : c.text);
    EXPECT_EQ(gofmt::Sprintf("%v", *t), c.printed);
  }
  // A default Timestamp is the first day of year 1, not the Unix epoch, so code must test it with
  // IsZero and not against 0 seconds.
  EXPECT_TRUE(Timestamp{}.IsZero());
  EXPECT_EQ(FormatRfc3339(Timestamp{}), "0001-01-01T00:00:00Z");
}

// Covers form and range: a missing zone, an offset without its colon, a dot without digits,
// trailing text, second 60, and 29 February in 2023, which is no leap year.
TEST(TimestampTest, RefusesWhatIsNotRfc3339) {
  const char* cases[] = {
      "",
      "2024-05-01",
      "2024-05-01 13:45:10Z",
      "2024-05-01T13:45:10",
      "2024-05-01T13:45:10+0200",
      "2024-05-01T13:45:10.Z",
      "2024-13-01T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T23:60:00Z",
      "2024-05-01T23:59:60Z",
      "2024-05-01T00:00:00+24:00",
      "2024-05-01T00:00:00Zx",
      "+2024-05-01T00:00:00Z",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(ParseRfc3339(text)) << text;
  }
  // In a record: only a JSON string is a time.
  tesselkit::model::House house;
  // A value of the wrong JSON type and a string with an impossible date give different messages,
  // so the texts are compared whole.
  EXPECT_EQ(json_decode::DecodeText(R"({"time": 5})", house).text(),
            "Time.UnmarshalJSON: input is not a JSON string");
  EXPECT_EQ(json_decode::DecodeText(R"({"time": "2024-02-30T00:00:00Z"})", house).text(),
            R"(parsing time "2024-02-30T00:00:00Z": day out of range)");
}

TEST(TextFormTest, ValuesAndRecordsPrintInGoForms) {
  tesselkit::model::UserInfo user;
  user.UID = "u1";
  user.Name.Fullname = "Kari Nordmann";
  tesselkit::model::Device d;
  d.ID = 5;
  d.Kora = {"zw", "5", "ch_1"};
  d.Client.Name = "Hall";
  d.Service["temp"].Addr = "/rt:dev/x";
  d.Service["temp"].Interfaces = {"a", "b"};
  d.Type.Type = "sensor";
  d.Changes = {{"on", Any(Json(true))}};
  d.Alarms = {"smoke_detected"};
  struct Case {
    std::string got;
    std::string want;
  };
  // Map keys print sorted, so "a" comes before "b" although the JSON has them the other way round.
  // A JSON integer reports float64, and RawJson prints as its bytes in decimal, 123 being the
  // opening brace.
  const Case cases[] = {
      {gofmt::Sprintf("%v", Any(Json::parse(R"({"b":[1,"x",null],"a":{"c":2.5}})"))),
       "map[a:map[c:2.5] b:[1 x <nil>]]"},
      {gofmt::Sprintf("%v %v %T %T", Any(), Any(Json(1e21)), Any(Json(3)), Any()),
       "<nil> 1e+21 float64 <nil>"},
      {gofmt::Sprintf("%v", RawJson{R"({"a":1})"}), "[123 34 97 34 58 49 125]"},
      {gofmt::Sprintf("%v", user), "{u1 {Kari Nordmann}}"},
      {gofmt::Sprintf("%+v", user), "{UID:u1 Name:{Fullname:Kari Nordmann}}"},
      {gofmt::Sprintf("%T %T", user, std::vector<tesselkit::model::Room>{}),
       "model.UserInfo []model.Room"},
      {gofmt::Sprintf("%v", d),
       "{{zw 5 ch_1} {Hall}  map[temp:{/rt:dev/x false [a b] map[]}] 5 false  map[] false 0 "
       "{sensor } map[on:true] [smoke_detected]}"},
      {gofmt::Sprintf("%+v", d.Kora), "{Adapter:zw Address:5 Group:ch_1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
