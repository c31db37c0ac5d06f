/*
 * Checks AppendLine, which turns one Point into a line of InfluxDB line protocol at the end of a
 * string. The first test compares exact bytes for ordering, escaping, field types and time
 * precision; the second expects an error and an untouched string. Both start from a non-empty
 * string, so appending and leaving alone can be told apart from overwriting.
 */
#include "timeline/db/line_protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace timeline::db {
namespace {

// The digits below the second are all different, so each precision cuts at a visible place:
// 1700000000 in s, 1700000000123 in ms, 1700000000123456 in u.
constexpr std::int64_t kNs = 1700000000123456789;

Point P(std::string measurement, Tags tags, Fields fields, std::int64_t ns = kNs) {
  return Point{std::move(measurement), std::move(tags), std::move(fields),
               Time(std::chrono::nanoseconds(ns))};
}

TEST(LineProtocol, EncodesPoints) {
  struct Case {
    const char* name;
    Point point;
    std::string precision;
    std::string want;
  };
  // Common line ending of the cases in nanoseconds, which an empty precision also selects.
  const std::string t = " 1700000000123456789\n";
  const Case cases[] = {
      {"tags sorted, every field kind",
       P("alarm", {{"severity", "2"}, {"event_id", "74"}},
         {{"value", "smoke"},
          {"device_id", 12},
          {"neg", -7},
          {"f", 1.5},
          {"big", 1e21},
          {"on", true},
          {"off", false}}),
       "ns",
       "alarm,event_id=74,severity=2 big=1e+21,device_id=12i,f=1.5,neg=-7i,off=false,on=true,"
       "value=\"smoke\"" +
           t},
      {"empty tag values left out, empty string fields kept",
       P("alarm", {{"room_name", ""}, {"device_name", "Hall"}, {"", ""}}, {{"value", ""}}), "",
       "alarm,device_name=Hall value=\"\"" + t},
      {"comma, space and equals sign in tag keys, tag values and field keys",
       P("alarm", {{"a b,c=d", "x y,z=w"}}, {{"k e,y=", 1}}), "ns",
       "alarm,a\\ b\\,c\\=d=x\\ y\\,z\\=w k\\ e\\,y\\==1i" + t},
      {"line breaks in names become spaces",
       P("alarm", {{"k\n", "line1\nline2\r\nend"}}, {{"v", 1}}), "ns",
       "alarm,k\\ =line1\\ line2\\ \\ end v=1i" + t},
      {"backslashes kept inside names",
       P("alarm", {{"path", "C:\\dir\\file"}, {"q", "it's \"x\""}}, {{"v", 1}}), "ns",
       "alarm,path=C:\\dir\\file,q=it's\\ \"x\" v=1i" + t},
      {"a backslash before a delimiter or at the end becomes a slash",
       P("alarm", {{"a", "x\\,y"}, {"b", "end\\"}, {"c", "x\\\\ y"}, {"d", "a\\\nb"}, {"e\\", "v"}},
         {{"v", 1}}),
       "ns", "alarm,a=x/\\,y,b=end/,c=x\\/\\ y,d=a/\\ b,e/=v v=1i" + t},
      {"in the measurement and field keys also a backslash before a quote or equals sign",
       P("m\\\"x\\=y", {{"t\\\"", "v\\\""}}, {{"f\\\"k\\=", 1}}), "ns",
       "m/\"x/=y,t\\\"=v\\\" f/\"k/\\==1i" + t},
      {"string fields escape backslash and quote and keep line breaks",
       P("alarm", {}, {{"value", "say \"hi\" \\ \n bye\\"}}), "ns",
       "alarm value=\"say \\\"hi\\\" \\\\ \n bye\\\\\"" + t},
      {"measurement escapes comma and space only", P("my alarm,x=y\\", {}, {{"v", 1}}), "ns",
       "my\\ alarm\\,x=y/ v=1i" + t},
      {"precision ms", P("m", {}, {{"v", 1}}), "ms", "m v=1i 1700000000123\n"},
      {"precision s", P("m", {}, {{"v", 1}}), "s", "m v=1i 1700000000\n"},
      {"precision u", P("m", {}, {{"v", 1}}), "u", "m v=1i 1700000000123456\n"},
      {"precision h, before 1970 rounds down", P("m", {}, {{"v", 1}}, -1), "h", "m v=1i -1\n"},
  };
  for (const Case& c : cases) {
    std::string out = "prev\n";
    base::Error err = AppendLine(out, c.point, c.precision);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(out, "prev\n" + c.want) << c.name;
  }
}

// A refused point must add nothing, or the lines already gathered for the same request would be
// followed by a broken one.
TEST(LineProtocol, RefusesPointsTheServerWouldMisread) {
  struct Case {
    const char* name;
    Point point;
    std::string precision;
  };
  // An empty tag key is an error when it has a value; with an empty value the tag is dropped
  // before that matters, as the encoding cases show. NaN and infinity have no form in the
  // protocol, and a line starting with # is read as a comment.
  const Case cases[] = {
      {"no measurement", P("", {}, {{"v", 1}}), "ns"},
      {"comment line", P("#alarm", {}, {{"v", 1}}), "ns"},
      {"leading tab is skipped by the server", P("\talarm", {}, {{"v", 1}}), "ns"},
      {"no fields", P("alarm", {{"a", "b"}}, {}), "ns"},
      {"empty tag key", P("alarm", {{"", "b"}}, {{"v", 1}}), "ns"},
      {"empty field key", P("alarm", {}, {{"", 1}}), "ns"},
      {"NaN", P("alarm", {}, {{"v", std::nan("")}}), "ns"},
      {"infinity", P("alarm", {}, {{"v", std::numeric_limits<double>::infinity()}}), "ns"},
      {"unknown precision", P("alarm", {}, {{"v", 1}}), "x"},
  };
  for (const Case& c : cases) {
    std::string out = "prev\n";
    EXPECT_TRUE(AppendLine(out, c.point, c.precision)) << c.name;
    // Checked apart from the error, since a partly written line could remain even when the call
    // reports failure.
    EXPECT_EQ(out, "prev\n") << c.name;
  }
}

}  // namespace
}  // namespace timeline::db
