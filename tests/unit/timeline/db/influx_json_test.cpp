/*
 * Feeds literal JSON bodies to ParseResponse and checks the decoded Response, then checks which
 * error text ResponseError picks from it. The two steps are kept apart: a body that reports a
 * server error still parses successfully, and a parse failure is reserved for bodies that cannot
 * be decoded.
 */
#include "timeline/db/influx_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace timeline::db {
namespace {

// Numbers must stay text because conversion would lose digits: 0.10 would come back as 0.1,
// 18446744073709551615 does not fit a signed 64-bit integer, and the 30-digit value fits no 64-bit
// type. A quoted time becomes a String and a bare 0 or 1 a Number, so the two time forms remain
// distinguishable.
TEST(InfluxJson, SeriesKeepTheServersNumberText) {
  auto r = ParseResponse(R"({"results":[{"statement_id":0,"series":[{"name":"alarm",
      "tags":{"host":"a"},"columns":["time","count","f","s","b","n"],
      "values":[["2024-03-01T10:15:30.123456789Z",57,0.10,"x",true,null],
                [0,-12,1e+21,"",false,123456789012345678901234567890],
                [1,18446744073709551615,-9223372036854775808,1.5E-7,"",null]]}]},
      {"statement_id":1,"error":"database not found: x"}]})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->results.size(), 2u);
  EXPECT_EQ(r->results[1].statement_id, 1);
  EXPECT_EQ(r->results[1].error, "database not found: x");
  ASSERT_EQ(r->results[0].series.size(), 1u);
  const Series& s = r->results[0].series[0];
  EXPECT_EQ(s.name, "alarm");
  EXPECT_EQ(s.tags, (std::map<std::string, std::string>{{"host", "a"}}));
  EXPECT_EQ(s.columns, (std::vector<std::string>{"time", "count", "f", "s", "b", "n"}));
  using V = Value;
  std::vector<std::vector<Value>> want = {
      {V::String("2024-03-01T10:15:30.123456789Z"), V::Number("57"), V::Number("0.10"),
       V::String("x"), V::Bool(true), V::Null()},
      {V::Number("0"), V::Number("-12"), V::Number("1e+21"), V::String(""), V::Bool(false),
       V::Number("123456789012345678901234567890")},
      {V::Number("1"), V::Number("18446744073709551615"), V::Number("-9223372036854775808"),
       V::Number("1.5E-7"), V::String(""), V::Null()},
  };
  EXPECT_EQ(s.values, want);
  // The request has no error of its own and statement 0 has none, so the text comes from statement
  // 1.
  EXPECT_EQ(ResponseError(*r), "database not found: x");
}

TEST(InfluxJson, DecodingRules) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string error;    // the answer's error text when ok
    std::size_t results;  // when ok
  };
  // In the key-case row, "Results" is accepted for "results", while the exact "error" beats
  // "Error" although the latter comes last in the body. Null counts as absent, giving an empty
  // series list or error text. The last row nests 200 arrays to reach the depth limit.
  const Case cases[] = {
      {"request error", R"({"error":"authorization failed"})", true, "authorization failed", 0},
      {"keys without regard to case, exact match wins",
       R"({"Results":[{"ERROR":"folded"}],"error":"exact","Error":"other"})", true, "exact", 1},
      {"unknown keys and nulls ignored",
       R"({"results":[{"statement_id":0,"messages":[{"level":"warn"}],"series":null}],
           "extra":{"a":[1,2]},"error":null})",
       true, "", 1},
      {"empty object", "{}", true, "", 0},
      {"not JSON", "<html>bad gateway</html>", false, "", 0},
      {"truncated", R"({"results":[{"statement_id":0)", false, "", 0},
      {"trailing garbage", R"({} x)", false, "", 0},
      {"results of the wrong type", R"({"results":{}})", false, "", 0},
      {"error of the wrong type", R"({"error":5})", false, "", 0},
      {"statement_id not whole", R"({"results":[{"statement_id":1.5}]})", false, "", 0},
      {"row value that is an object", R"({"results":[{"series":[{"values":[[{}]]}]}]})", false, "",
       0},
      {"nesting deeper than any answer", std::string(200, '[') + std::string(200, ']'), false, "",
       0},
  };
  for (const Case& c : cases) {
    auto r = ParseResponse(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << r.error().text();
    if (!c.ok) {
      // rfind with position 0 can match at the start alone, so this is a prefix check that leaves
      // the rest of the parser's message open.
      EXPECT_EQ(r.error().text().rfind("unable to decode json: ", 0), 0u) << c.name;
      continue;
    }
    EXPECT_EQ(r->error, c.error) << c.name;
    EXPECT_EQ(r->results.size(), c.results) << c.name;
  }
}

// Statement 0 is left without an error to show that it is skipped, not returned as an empty text.
// Once the request-level error is set, it outranks both statement errors.
TEST(InfluxJson, FirstStatementErrorWhenTheRequestHasNone) {
  Response r;
  r.results.resize(3);
  r.results[1].error = "second";
  r.results[2].error = "third";
  EXPECT_EQ(ResponseError(r), "second");
  r.error = "whole";
  EXPECT_EQ(ResponseError(r), "whole");
}

}  // namespace
}  // namespace timeline::db
