/*
 * Pins the exact text the JSON helpers write and accept. Numbers and strings make a round trip: an
 * append function extends a caller's string, and the matching reader must recover the value from
 * it. Validation is judged by its error, which tests false on success and otherwise names a byte
 * offset. The walkers hand out pieces of the document as written, with quotes, escapes and inner
 * spacing intact.
 */
#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace json_text {
namespace {

// Nonzero values from 1e-6 up to just below 1e21 are written without an exponent, others with one.
// The digits are the fewest that read back as the same double: 0.1 + 0.2 needs seventeen, and
// 123456789012345678901.0 also keeps seventeen, then is filled up with zeros.
TEST(JsonTextTest, FloatsInShortestForm) {
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {30.0, "30"},
      {21.5, "21.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    ASSERT_TRUE(AppendFloat(out, v));
    EXPECT_EQ(out, want);
    auto back = ReadFloat(out);
    ASSERT_TRUE(back.ok()) << out;
    // -0.0 equals 0.0 here, so the sign of zero is pinned by the text comparison alone.
    EXPECT_EQ(*back, v) << out;
  }
  // JSON has no form for NaN or infinity. The leading x would expose a partial write, as a refused
  // value must leave the caller's text unchanged.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    EXPECT_FALSE(AppendFloat(out, bad));
    EXPECT_EQ(out, "x");
  }
}

TEST(JsonTextTest, NumbersAtTheEdgesOfTheirRange) {
  EXPECT_EQ(*ReadInt("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ReadInt("-9223372036854775809").error().text(),
            "integer out of range: -9223372036854775809");
  EXPECT_EQ(ReadInt("1.0").error().text(), "value is not an integer: 1.0");
  EXPECT_EQ(ReadFloat("1.8e308").error().text(), "number out of range: 1.8e308");
  EXPECT_EQ(ReadFloat("-123456789e301").error().text(), "number out of range: -123456789e301");
  // Underflow gives a signed zero, not an error as overflow does. The smallest positive double is
  // about 4.94e-324, and -2.4e-324 is less than half of that in size, so it rounds to -0.0.
  for (std::string_view tiny :
       {"1e-400", "0.000001e-330", "-2.4e-324", "1e-99999999999999999999"}) {
    auto v = ReadFloat(tiny);
    ASSERT_TRUE(v.ok()) << tiny;
    EXPECT_EQ(*v, 0.0) << tiny;
    EXPECT_EQ(std::signbit(*v), tiny[0] == '-') << tiny;
  }
  EXPECT_EQ(ReadFloat("1e99999999999999999999").error().text(),
            "number out of range: 1e99999999999999999999");
  // The 400 digits alone are about 1.1e399, beyond a double, so the range can be judged only after
  // the exponent is applied.
  EXPECT_EQ(*ReadFloat(std::string(400, '1') + "e-300"), 1.111111111111111e99);
}

TEST(JsonTextTest, StringsAreEscapedAndRepaired) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\u0008\u000c\u0001\u001f")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut short
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendString(out, in);
    EXPECT_EQ(out, want);
    EXPECT_FALSE(Validate(out));
    auto back = ReadString(out);
    ASSERT_TRUE(back.ok()) << out;
    EXPECT_EQ(*back, IsValidUtf8(in) ? in : ToValidUtf8(in));
  }
}

TEST(JsonTextTest, Validate) {
  const std::string_view good[] = {
      "{}",
      " [ ] ",
      "0",
      "-0.5e+10",
      R"("\u00e9\/")",
      "[1,[2,[3]],{\"a\":{\"b\":null}}]",
      "true",
      "\t{\"a\" : false }\r\n",
      "1E400",
      "\"\xc3\xa9\"",
  };
  for (auto doc : good) EXPECT_FALSE(Validate(doc)) << doc << ": " << Validate(doc).text();
  // Offsets count from zero. A malformed number, literal or string is reported at its first byte,
  // a structural error at the byte where parsing stopped: the bracket at 3 in [1,]. In 01 the 0 is
  // a complete value, so the 1 is trailing text.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"", "invalid JSON at byte 0: unexpected end"},
      {"{", "invalid JSON at byte 1: unexpected end"},
      {"[1,]", "invalid JSON at byte 3: unexpected character"},
      {"{\"a\" 1}", "invalid JSON at byte 5: expected ':'"},
      {"{1:2}", "invalid JSON at byte 1: expected a string key"},
      {"[1 2]", "invalid JSON at byte 3: expected ',' or the end of the container"},
      {"01", "invalid JSON at byte 1: text after the value"},
      {"-", "invalid JSON at byte 0: bad value"},
      {"1.", "invalid JSON at byte 0: bad value"},
      {"1e", "invalid JSON at byte 0: bad value"},
      {"tru", "invalid JSON at byte 0: bad value"},
      {"\"a\nb\"", "invalid JSON at byte 0: bad string"},
      {"\"\\x\"", "invalid JSON at byte 0: bad string"},
      {"\"\\u12g4\"", "invalid JSON at byte 0: bad string"},
      {"\"abc", "invalid JSON at byte 0: bad string"},
      {"[}", "invalid JSON at byte 1: unexpected character"},
      {"{\"a\":1]", "invalid JSON at byte 6: expected ',' or the end of the container"},
      {"{} {}", "invalid JSON at byte 3: text after the value"},
  };
  for (const auto& [doc, want] : bad) EXPECT_EQ(Validate(doc).text(), want) << doc;
}

// Checked in the same pass, UTF-8 ends the validation at the first ill-formed sequence in a
// string; any other answer is the one the repaired text gets.
TEST(JsonTextTest, ValidateChecksUtf8InTheSamePass) {
  struct Case {
    std::string doc;
    bool ill_formed;
  };
  const Case cases[] = {
      {"\"a\xff"
       "b\"",
       true},
      {"{\"k\xc0\x80\":1}", true},                      // in a key
      {"[\"\xed\xa0\x80\"]", true},                     // an encoded surrogate
      {"\"\xe2\x82\"", true},                           // cut short by the closing quote
      {"{\"a\":\"\xc3\xa9\xf0\x9f\x98\x80\"}", false},  // well-formed
      {"[1,\xff]", false},                              // outside a string: a syntax error
      {"[1 2,\"\xff\"]", false},                        // a syntax error comes first
      {"\"a\n\xff\"", false},                           // a control character comes first
      {"\"\\\xff\"", false},                            // a bad escape comes first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const base::Error err = Validate(c.doc, nullptr, Utf8::kChecked);
    if (c.ill_formed) {
      EXPECT_EQ(err, errIllFormedUtf8);
    } else {
      // The expected error comes from the default validation of a repaired copy. Offsets agree
      // because the syntax error lies no later than the bad byte: [1 2,"\xff"] stops at byte 3 in
      // both runs.
      EXPECT_EQ(err.text(), Validate(ToValidUtf8(c.doc)).text());
    }
  }
}

TEST(JsonTextTest, WalksMembersAndElementsInOrder) {
  std::string seen;
  ForEachMember(std::string_view(R"( {"b" : [1, {"x":"]"}] , "a":"}\"" , "c":{}} )").substr(1),
                [&](std::string_view key, std::string_view value) {
                  seen += std::string(key) + "=" + std::string(value) + ";";
                  return true;
                });
  EXPECT_EQ(seen, R"("b"=[1, {"x":"]"}];"a"="}\"";"c"={};)");
  seen.clear();
  ForEachElement(R"([ 1 , "a" , [ ] , null ])", [&](std::string_view value) {
    seen += std::string(value) + ";";
    // False ends the walk after the current element, so [ ] is recorded and null is not.
    return value != "[ ]";
  });
  EXPECT_EQ(seen, "1;\"a\";[ ];");
}

TEST(JsonTextTest, MemberTextIsTheValueAsWritten) {
  struct Case {
    std::string_view object, key;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {R"( {"a": {"x" : [1, "}"]} , "b":2})", "a", R"({"x" : [1, "}"]})"},
      {R"({"a":1,"a":"last"})", "a", R"("last")"},  // duplicates: the last, as parsers keep
      {R"({"\u0061":true})", "a", "true"},          // keys compared unescaped
      {R"({"A":1})", "a", std::nullopt},            // exactly, letter case included
      {R"([{"a":1}])", "a", std::nullopt},
      {"{}", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MemberText(c.object, c.key), c.want) << c.object;
  }
}

TEST(JsonTextTest, NestingDepthSkipsStrings) {
  // The result is the deepest level reached, not the final balance. Closers without an opener do
  // not push the count below zero: ]]][[ gives 2, where a plain sum would not rise above 0.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"1", 0},
      {"[]", 1},
      {R"({"a":[{"b":[]}]})", 4},
      {R"(["[[[[", {}])", 2},
      {R"(["\"[[", []])", 2},
      {"]]][[", 2},
      {"[[[", 3},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(NestingDepth(text), want) << text;
}

}  // namespace
}  // namespace json_text
