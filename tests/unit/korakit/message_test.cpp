/*
 * Exercises messages in both directions: NewMessageFromBytes turns JSON into a KoraMessage,
 * SerializeToJson writes it back, and NewMessage builds one from native values. Most tests are
 * tables of payloads compared with exact output bytes, exact error texts or exact log lines, so a
 * changed key order, number form or wording shows up as a failure. Envelope and With assemble the
 * payloads around the part a case varies. Tests that expect log lines hold a LogCapture, which
 * must exist before the call under test, as it sees only what is logged during its life.
 */
#include "korakit/message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace korakit {
namespace {

using logging::Level;
using testsupport::LogCapture;
using testsupport::LogLine;

// The fixed part is already in the order and form the serializer writes, so one text can serve as
// both the input and the expected output. The value is pasted in as raw JSON, which means a string
// must bring its own quotes.
std::string Envelope(std::string_view val_t, std::string_view val) {
  return std::string(R"({"type":"evt.sensor.report","serv":"sensor_temp","val_t":")") +
         std::string(val_t) + R"(","val":)" + std::string(val) +
         R"(,"tags":null,"props":{"unit":"C"},"ver":"1","corid":"","ctime":"2024-05-01T13:45:10.12+02:00","uid":"u-1"})";
}

// Every kind read from its canonical JSON form holds the native value and writes back the same
// bytes: key order, omitted keys, number and string forms.
TEST(MessageTest, EveryValueKindRoundTrips) {
  using IntMap = std::map<std::string, std::int32_t>;
  using StrMap = std::map<std::string, std::string>;
  struct Case {
    std::string_view val_t;
    std::string_view val;
    // The initializers spell out the native type as well as the number: "float" with the text 30
    // must give a double, "int" an int64, and the elements of int maps and int arrays are int32.
    Value want;
  };
  // The float rows lie on both sides of the switch to exponent form: 0.000001 and
  // 100000000000000000000 are written out in digits, while 1e-7 and 1e+21 keep the exponent. Whole
  // numbers lose the fraction, so 30.0 is written as 30. A "bin" value stays the text it arrived
  // as. The expected string is split after \xb0 because the C that follows is a hex digit and
  // would be read as part of the escape.
  const Case cases[] = {
      {"string", R"("21 \u00b0C \"q\" \\ \n\t\u0001")",
       std::string("21 \xc2\xb0"
                   "C \"q\" \\ \n\t\x01")},
      {"int", "42", std::int64_t{42}},
      {"int", "-9223372036854775808", INT64_MIN},
      {"float", "21.5", 21.5},
      {"float", "30", 30.0},
      {"float", "0.1", 0.1},
      {"float", "-0.000001", -1e-6},
      {"float", "1e-7", 1e-7},
      {"float", "100000000000000000000", 1e20},
      {"float", "1e+21", 1e21},
      {"float", "1.7976931348623157e+308", 1.7976931348623157e308},
      {"bool", "true", true},
      {"bool", "false", false},
      {"null", "null", std::monostate{}},
      {"bin", R"("AAEC/w==")", std::string("AAEC/w==")},
      {"int_map", R"({"a":1,"b":-2147483648})", IntMap{{"a", 1}, {"b", INT32_MIN}}},
      {"str_map", R"({"":"","a b":"c\"d"})", StrMap{{"", ""}, {"a b", "c\"d"}}},
      {"bool_map", R"({"x":true,"y":false})",
       std::map<std::string, bool>{{"x", true}, {"y", false}}},
      {"float_map", R"({"t":21.5,"u":30})", std::map<std::string, double>{{"t", 21.5}, {"u", 30}}},
      {"int_array", "[1,-2,2147483647]", std::vector<std::int32_t>{1, -2, INT32_MAX}},
      {"int_array", "[]", std::vector<std::int32_t>{}},
      {"str_array", R"(["a","","\u00e9"])", std::vector<std::string>{"a", "", "\xc3\xa9"}},
      {"bool_array", "[true,false]", std::vector<bool>{true, false}},
      {"float_array", "[1.5,2,-3e-9]", std::vector<double>{1.5, 2, -3e-9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.val_t) + " " + std::string(c.val));
    std::string payload = Envelope(c.val_t, c.val);
    auto m = NewMessageFromBytes(payload);
    // ASSERT leaves the test at the first payload that fails to parse, since the lines below read
    // through m.
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->Value, c.want);
    auto out = m->SerializeToJson();
    ASSERT_TRUE(out.ok()) << out.error().text();
    std::string want = payload;
    // The one form that is not canonical in the table: \u escapes of printable text.
    if (c.val_t == "string") want = Envelope("string", R"("21 °C \"q\" \\ \n\t\u0001")");
    if (c.val_t == "str_array") want = Envelope("str_array", R"(["a","","é"])");
    EXPECT_EQ(*out, want);
  }
}

// The "object" kind skips the normalizing that other kinds get. Its text goes to ValueObj as it
// stands, and Value stays empty: 1.50 keeps its zero, 12.000 its fraction, "b" stays ahead of "a"
// and the inner spaces survive. Scalars and null count as objects here too.
TEST(MessageTest, ObjectValueKeepsItsRawText) {
  const std::string_view vals[] = {
      R"({"a":[1,2]})", R"({ "b" : 1.50 , "a" : [ ] })", "[1,{}]", R"("text")", "12.000", "null"};
  for (std::string_view val : vals) {
    auto m = NewMessageFromBytes(Envelope("object", val));
    ASSERT_TRUE(m.ok()) << val;
    EXPECT_EQ(m->ValueObj, val);
    EXPECT_EQ(m->Value, Value{});
    EXPECT_EQ(*m->SerializeToJson(), Envelope("object", val));
  }
}

// Fills the members that Envelope leaves out: storage, resp_to, src and topic. The final
// comparison with the payload fixes their places: storage follows props, resp_to and src stand
// between corid and ctime, and topic comes last.
TEST(MessageTest, AllMembersRoundTripInKeyOrder) {
  const std::string payload =
      R"({"type":"cmd.timeline.get","serv":"timeline","val_t":"str_map","val":{"a":"1","b":"2"},)"
      R"("tags":["x","y"],"props":{"k1":"v1","k2":""},"storage":{"strategy":"aggregate","sub_value":"s"},)"
      R"("ver":"1","corid":"c-9","resp_to":"pt:j1/mt:rsp/rt:app/rn:ui/ad:1","src":"app",)"
      R"("ctime":"2024-05-01T11:45:10Z","uid":"u-2","topic":"pt:j1/mt:cmd/rt:app/rn:timeline/ad:1"})";
  auto m = NewMessageFromBytes(payload);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->Interface, "cmd.timeline.get");
  EXPECT_EQ(m->Service, "timeline");
  EXPECT_EQ(m->Tags, (Tags{"x", "y"}));
  EXPECT_EQ(m->Properties, (Props{{"k1", "v1"}, {"k2", ""}}));
  EXPECT_EQ(m->Storage, (Storage{"aggregate", "s"}));
  EXPECT_EQ(m->CorrelationID, "c-9");
  EXPECT_EQ(m->ResponseToTopic, "pt:j1/mt:rsp/rt:app/rn:ui/ad:1");
  EXPECT_EQ(m->Source, "app");
  EXPECT_EQ(m->Topic, "pt:j1/mt:cmd/rt:app/rn:timeline/ad:1");
  EXPECT_EQ(*m->SerializeToJson(), payload);
}

// Input in any order and spacing comes out in the fixed order, map keys sorted by bytes, numbers
// in their shortest form, null members omitted or written as null.
TEST(MessageTest, SerializationNormalizes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // In the first row 2.50 becomes 2.5, 1E2 becomes 100 and -0.0 becomes -0, with the sign kept.
  // "B" sorts before "a" because upper-case letters have smaller byte values. The unknown member
  // "x" is dropped, null storage is omitted, but null tags and props are written as null. The
  // second row shows that empty is not null: [] and {} come back as such, even for storage, and
  // the [1,2] given to a "null" kind is ignored.
  const Case cases[] = {
      {R"( { "uid":"u","val":{"b":2.50,"B":1E2,"a":-0.0},"val_t":"float_map","type":"t",)"
       R"("props":null,"storage":null,"tags":null,"x":[1,{"y":2}],"serv":"s" } )",
       R"({"type":"t","serv":"s","val_t":"float_map","val":{"B":100,"a":-0,"b":2.5},"tags":null,)"
       R"("props":null,"ver":"","corid":"","ctime":"","uid":"u"})"},
      {R"({"val_t":"null","val":[1,2],"tags":[],"props":{},"storage":{}})",
       R"({"type":"","serv":"","val_t":"null","val":null,"tags":[],"props":{},"storage":{},)"
       R"("ver":"","corid":"","ctime":"","uid":""})"},
      // A duplicate props key: the last value counts, also after a value of the wrong type.
      {R"({"val_t":"bool","val":true,"props":{"a":1,"b":"y","a":"x"},"tags":["t","t"]})",
       R"({"type":"","serv":"","val_t":"bool","val":true,"tags":["t","t"],)"
       R"("props":{"a":"x","b":"y"},"ver":"","corid":"","ctime":"","uid":""})"},
      // Storage keys match regardless of case; null tag elements and props values read as "".
      {R"({"val_t":"bool","val":true,"storage":{"STRATEGY":"x","Sub_Value":null},)"
       R"("tags":[null,"a"],"props":{"p":null,"\u00e9":"\ud83d\ude00"}})",
       R"({"type":"","serv":"","val_t":"bool","val":true,"tags":["","a"],)"
       R"("props":{"p":"","é":"😀"},"storage":{"strategy":"x"},"ver":"","corid":"","ctime":"","uid":""})"},
  };
  // Takes in the lines logged for the headers these payloads lack; the test does not look at them.
  LogCapture logs;
  for (const auto& c : cases) {
    auto m = NewMessageFromBytes(c.in);
    ASSERT_TRUE(m.ok()) << c.in << ": " << m.error().text();
    EXPECT_EQ(*m->SerializeToJson(), c.want);
  }
}

// One row of the failure table. Both outcomes are checked for each row, because a payload can
// parse and still log warnings, or fail without logging one.
struct FailureCase {
  std::string name;
  std::string payload;
  std::string want_error;  // empty: the parse succeeds
  // The full list in logging order; an empty list means that no warning may appear. Trace lines
  // are left out of the comparison.
  std::vector<std::string> want_warnings;
};

// A payload whose headers are all fine apart from what the case changes.
std::string With(std::string_view val_t, std::string_view val, std::string_view extra = "") {
  // The extra text lands directly after the value, so it has to begin with a comma. The payload
  // lacks bookkeeping fields such as ver and uid, which is harmless here because their absence is
  // logged at trace level only.
  return std::string(R"({"type":"t","serv":"s","val_t":")") + std::string(val_t) + R"(","val":)" +
         std::string(val) + std::string(extra) + "}";
}

// Covers which faults end the parse and which are only logged. A bad type or serv is logged and
// the parse goes on, but without a readable val_t there is no kind to parse, so broken JSON ends
// in "Unknown value type" after three warnings, one for each header read. A map fails as a whole
// at its first bad member, so "c" is not reported after "b". An array drops the bad elements, logs
// each one and still succeeds.
TEST(MessageTest, FailuresAndWarnings) {
  const FailureCase cases[] = {
      {"no val_t",
       R"({"type":"t","serv":"s","val":1})",
       "Unknown value type",
       {"[korakit] NewMessageFromBytes val_t err: Key path not found"}},
      {"empty val_t", With("", "1"), "Unknown value type", {}},
      {"kind names are case-sensitive", With("Int", "1"), "Unknown value type", {}},
      {"val_t not a string",
       R"({"type":"t","serv":"s","val_t":7,"val":1})",
       "Unknown value type",
       {"[korakit] NewMessageFromBytes val_t err: value is not a string: 7"}},
      {"type and serv missing or wrong are only logged",
       R"({"type":null,"val_t":"int","val":5})",
       "",
       {"[korakit] NewMessageFromBytes type err: value is not a string: null",
        "[korakit] NewMessageFromBytes serv err: Key path not found"}},
      {"int written as a fraction",
       With("int", "21.5"),
       "val=int err: value is not an integer: 21.5",
       {}},
      {"int with an exponent", With("int", "1e3"), "val=int err: value is not an integer: 1e3", {}},
      {"int beyond 64 bits",
       With("int", "9223372036854775808"),
       "val=int err: integer out of range: 9223372036854775808",
       {}},
      {"int as a string",
       With("int", R"("5")"),
       R"(val=int err: value is not an integer: "5")",
       {}},
      {"float beyond float64",
       With("float", "1e400"),
       "val=float err: number out of range: 1e400",
       {}},
      {"float too small for float64 is zero", With("float", "-1e-400"), "", {}},
      {"bool as a number", With("bool", "1"), "val=bool err: value is not a boolean: 1", {}},
      {"string missing",
       R"({"type":"t","serv":"s","val_t":"string"})",
       "val=string err: Key path not found",
       {}},
      {"object missing",
       R"({"type":"t","serv":"s","val_t":"object"})",
       "val=object err: Key path not found",
       {}},
      {"null ignores the value", With("null", R"({"any":[1,"x"]})"), "", {}},
      {"null without a value", R"({"type":"t","serv":"s","val_t":"null"})", "", {}},
      {"bin not a string",
       With("bin", "5"),
       "val=bin err: value is not a string: 5",
       {"[korakit] GetString val err: value is not a string: 5"}},
      {"bin missing",
       R"({"type":"t","serv":"s","val_t":"bin"})",
       "val=bin err: Key path not found",
       {"[korakit] GetString val err: Key path not found"}},
      {"bool_map with a number",
       With("bool_map", R"({"a":true,"b":1,"c":2})"),
       R"(val=bool_map err: member "b": value is not a boolean: 1)",
       {R"([korakit] Parse VTypeBoolMap err: member "b": value is not a boolean: 1)"}},
      {"int_map beyond 32 bits",
       With("int_map", R"({"a":3000000000})"),
       R"(val=int_map err: member "a": integer out of range: 3000000000)",
       {R"([korakit] Parse VTypeIntMap err: member "a": integer out of range: 3000000000)"}},
      {"str_map with null",
       With("str_map", R"({"a":null})"),
       R"(val=str_map err: member "a": value is not a string: null)",
       {R"([korakit] Parse VTypeStrMap err: member "a": value is not a string: null)"}},
      {"float_map with a string",
       With("float_map", R"({"a":"1"})"),
       R"(val=float_map err: member "a": value is not a number: "1")",
       {R"([korakit] Parse VTypeFloatMap err: member "a": value is not a number: "1")"}},
      {"map kind given an array",
       With("str_map", R"(["a"])"),
       R"(val=str_map err: value is not an object: ["a"])",
       {}},
      {"array kind given an object",
       With("int_array", R"({"a":1})"),
       R"(val=int_array err: value is not an array: {"a":1})",
       {}},
      {"int_array drops bad elements",
       With("int_array", R"([1, "a", 3, 3000000000, 2.5])"),
       "",
       {R"([korakit] Parse VTypeIntArray err: element 1: value is not an integer: "a")",
        "[korakit] Parse VTypeIntArray err: element 3: integer out of range: 3000000000",
        "[korakit] Parse VTypeIntArray err: element 4: value is not an integer: 2.5"}},
      {"str_array drops bad elements",
       With("str_array", R"(["a",1])"),
       "",
       {"[korakit] Parse VTypeStrArray err: element 1: value is not a string: 1"}},
      {"bool_array drops bad elements",
       With("bool_array", R"([null,true])"),
       "",
       {"[korakit] Parse VTypeBoolArray err: element 0: value is not a boolean: null"}},
      {"float_array drops bad elements",
       With("float_array", R"([1,{}])"),
       "",
       {"[korakit] Parse VTypeFloatArray err: element 1: value is not a number: {}"}},
      {"props not strings",
       With("int", "1", R"(,"props":{"a":1})"),
       "json: cannot unmarshal number into Go value of type string",
       {}},
      // The decoding rules look at a map's members in key order, whatever the payload's order.
      {"props: the first bad member by key",
       With("int", "1", R"(,"props":{"b":1,"a":true})"),
       "json: cannot unmarshal bool into Go value of type string",
       {}},
      {"props: a bad duplicate that is not the last",
       With("int", "1", R"(,"props":{"a":"x","a":1})"),
       "json: cannot unmarshal number into Go value of type string",
       {}},
      {"props: escaped lone surrogate in a key",
       With("int", "1", R"(,"props":{"\ud800":"x"})"),
       "invalid JSON at line 1, column 9: syntax error while parsing object key - invalid string: "
       "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; expected string literal",
       {}},
      {"tags: escaped lone surrogate",
       With("int", "1", R"(,"tags":["\udc00"])"),
       "invalid JSON at line 1, column 8: syntax error while parsing value - invalid string: "
       "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF",
       {}},
      {"props not an object",
       With("int", "1", R"(,"props":[])"),
       "json: cannot unmarshal array into Go value of type map[string]string",
       {}},
      {"storage not an object",
       With("int", "1", R"(,"storage":"x")"),
       "json: cannot unmarshal string into Go value of type Storage",
       {}},
      {"storage member of the wrong type",
       With("int", "1", R"(,"storage":{"strategy":1})"),
       "json: cannot unmarshal number into Go struct field Storage.strategy of type string",
       {}},
      {"tags not strings",
       With("int", "1", R"(,"tags":["a",2])"),
       "json: cannot unmarshal number into Go value of type string",
       {}},
      {"escaped lone surrogate",
       With("string", R"("\ud800")"),
       R"(val=string err: invalid string escape: "\ud800")",
       {}},
      {"not JSON",
       R"({"type":"t","serv":"s","val_t":"int","val":1)",
       "Unknown value type",
       {"[korakit] NewMessageFromBytes type err: invalid JSON at byte 44: unexpected end",
        "[korakit] NewMessageFromBytes serv err: invalid JSON at byte 44: unexpected end",
        "[korakit] NewMessageFromBytes val_t err: invalid JSON at byte 44: unexpected end"}},
      {"trailing text",
       With("int", "1") + "x",
       "Unknown value type",
       {"[korakit] NewMessageFromBytes type err: invalid JSON at byte 45: text after the value",
        "[korakit] NewMessageFromBytes serv err: invalid JSON at byte 45: text after the value",
        "[korakit] NewMessageFromBytes val_t err: invalid JSON at byte 45: text after the value"}},
      {"not an object",
       R"(["type","t"])",
       "Unknown value type",
       {"[korakit] NewMessageFromBytes type err: Key path not found",
        "[korakit] NewMessageFromBytes serv err: Key path not found",
        "[korakit] NewMessageFromBytes val_t err: Key path not found"}},
      {"empty payload",
       "",
       "Unknown value type",
       {"[korakit] NewMessageFromBytes type err: invalid JSON at byte 0: unexpected end",
        "[korakit] NewMessageFromBytes serv err: invalid JSON at byte 0: unexpected end",
        "[korakit] NewMessageFromBytes val_t err: invalid JSON at byte 0: unexpected end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew in each round, so the warnings of one case cannot count towards the next.
    LogCapture logs;
    auto m = NewMessageFromBytes(c.payload);
    if (c.want_error.empty()) {
      EXPECT_TRUE(m.ok()) << m.error().text();
    } else {
      // Must hold before error() is read, hence ASSERT and not EXPECT.
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().text(), c.want_error);
    }
    std::vector<LogLine> want;
    for (const auto& w : c.want_warnings) want.push_back({Level::kWarning, w});
    EXPECT_EQ(logs.Warnings(), want);
  }
}

// Bookkeeping fields never fail the parse here: a missing or mistyped one stays empty and leaves a
// trace line. The numeric "ver" therefore gives an empty Version, and "uid", which reads well,
// leaves no line. The log labels differ from the JSON keys in places, such as coreid for corid and
// resp_t for resp_to. Absent tags, props and storage are not logged at all.
TEST(MessageTest, MissingOrWrongBookkeepingFieldsAreTraced) {
  LogCapture logs;
  auto m = NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":"null","ver":1,"uid":"u"})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->UID, "u");
  EXPECT_EQ(m->Version, "");
  const std::vector<LogLine> want = {
      {Level::kTrace, "[korakit] NewMessageFromBytes coreid err: Key path not found"},
      {Level::kTrace, "[korakit] NewMessageFromBytes ctime err: Key path not found"},
      {Level::kTrace, "[korakit] NewMessageFromBytes resp_t err: Key path not found"},
      {Level::kTrace, "[korakit] NewMessageFromBytes src err: Key path not found"},
      {Level::kTrace, "[korakit] NewMessageFromBytes topic err: Key path not found"},
      {Level::kTrace, "[korakit] NewMessageFromBytes ver err: value is not a string: 1"},
  };
  // Compares All(), since Warnings() would filter out trace lines. The order of the reads is part
  // of the expectation.
  EXPECT_EQ(logs.All(), want);
}

TEST(MessageTest, ParsedValuesOfAwkwardPayloads) {
  LogCapture logs;
  struct Case {
    std::string name;
    std::string payload;
    Value want;
  };
  // 100000 arrays nested in each other. Code that used a stack frame for each level while skipping
  // them could run out of stack.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  // Duplicates follow two rules: at the top level the first val_t and the first val count, giving
  // int 5, while inside a map the last "a" counts, giving "2". In the UTF-8 row each of the three
  // bad bytes becomes its own U+FFFD. The literals there are split before "b", which would
  // otherwise be read as another digit of the hex escape.
  const Case cases[] = {
      {"first of duplicate top-level keys wins",
       R"({"val_t":"int","val":5,"val_t":"string","val":"x"})", std::int64_t{5}},
      {"last of duplicate map keys wins", With("str_map", R"({"a":"1","a":"2"})"),
       std::map<std::string, std::string>{{"a", "2"}}},
      {"escaped keys match", R"({"\u0076al_t":"bool","v\u0061l":true})", true},
      {"ill-formed UTF-8 becomes U+FFFD",
       With("string",
            "\"a\xff\xc0\x80"
            "b\""),
       std::string("a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
                   "b")},
      {"deep nesting in an unread member", With("bool", "false", R"(,"x":)" + deep), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = NewMessageFromBytes(c.payload);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->Value, c.want);
  }
}

TEST(MessageTest, DeepNestingNeverCrashes) {
  LogCapture logs;
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The object kind has to carry the 400000 bytes through unchanged, in both directions.
  auto obj = NewMessageFromBytes(With("object", deep));
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(obj->ValueObj.size(), deep.size());
  EXPECT_EQ(*obj->SerializeToJson(),
            R"({"type":"t","serv":"s","val_t":"object","val":)" + deep +
                R"(,"tags":null,"props":null,"ver":"","corid":"","ctime":"","uid":""})");
  // Props are decoded rather than kept as text, and an array is no valid props value, so this has
  // to come back as an ordinary error whatever the depth.
  auto props = NewMessageFromBytes(With("null", "null", R"(,"props":{"a":)" + deep + "}"));
  EXPECT_FALSE(props.ok());
  // Braces that are never closed leave val_t unreadable, which gives the same error as other
  // broken JSON.
  auto unclosed = NewMessageFromBytes(std::string(200000, '{'));
  EXPECT_EQ(unclosed.error().text(), "Unknown value type");
}

TEST(MessageTest, NewMessageAnswersARequest) {
  auto request = NewMessageFromBytes(
      R"({"type":"cmd.timeline.get","serv":"timeline","val_t":"null","uid":"3f1c0a5e-8f7a-4a9b-b1f2-0c9d8e7f6a5b"})");
  ASSERT_TRUE(request.ok());
  // The last argument is the request being answered: its UID becomes the CorrelationID of the
  // reply, while the reply gets a UID of its own.
  KoraMessage reply = NewMessage("evt.timeline.report", "timeline", "str_map",
                                 std::map<std::string, std::string>{{"k", "v"}}, Props{{"p", "1"}},
                                 std::nullopt, &*request);
  EXPECT_EQ(reply.CorrelationID, "3f1c0a5e-8f7a-4a9b-b1f2-0c9d8e7f6a5b");
  EXPECT_EQ(reply.Version, "1");
  // The 4 that opens the third group is the UUID version, and 8, 9, a or b at the start of the
  // fourth is the variant.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(reply.UID, uuid_v4)) << reply.UID;
  EXPECT_NE(reply.UID, request->UID);
  EXPECT_NE(NewMessage("t", "s", "null", {}, {}, {}).UID, reply.UID);
  // The time is the current one, so only its shape can be checked. The fraction has one to three
  // digits and must not end in zero: .12 matches, .120 does not.
  EXPECT_TRUE(std::regex_match(
      reply.CreationTime,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,2}[1-9])?(Z|[+-]\d\d:\d\d))")))
      << reply.CreationTime;

  auto json = reply.SerializeToJson();
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"type":"evt.timeline.report","serv":"timeline","val_t":"str_map",)"
                   R"("val":{"k":"v"},"tags":null,"props":{"p":"1"},"ver":"1",)"
                   R"("corid":"3f1c0a5e-8f7a-4a9b-b1f2-0c9d8e7f6a5b","ctime":")" +
                       reply.CreationTime + R"(","uid":")" + reply.UID + R"("})");

  // Without a request the CorrelationID stays empty. An empty Tags is written as [], while props
  // given as nullopt are written as null.
  KoraMessage fresh = NewMessage("evt.x", "s", "int", std::int64_t{1}, std::nullopt, Tags{});
  EXPECT_EQ(fresh.CorrelationID, "");
  EXPECT_THAT(*fresh.SerializeToJson(), ::testing::HasSubstr(R"("tags":[],"props":null,)"));
}

// Values made inside the service are written in their natural form.
TEST(MessageTest, SerializesServiceValues) {
  // An ordered_json keeps insertion order, so "zeta" is expected ahead of "alpha", unlike the keys
  // of a str_map, which come out sorted.
  nlohmann::ordered_json record = {{"zeta", 1},
                                   {"alpha", {{"t", 30.0}, {"ok", true}}},
                                   {"list", {1.5, nullptr, "x\"y"}},
                                   {"big", UINT64_MAX}};
  struct Case {
    std::string val_t;
    Value value;
    std::string want;
  };
  const Case cases[] = {
      {"object", record,
       R"({"zeta":1,"alpha":{"t":30,"ok":true},"list":[1.5,null,"x\"y"],"big":18446744073709551615})"},
      {"int", 7, "7"},
      {"int", std::uint64_t{3000000000}, "3000000000"},
      {"string", std::string("bad \xff utf8 \x7f"),
       R"("bad \ufffd utf8 )"
       "\x7f"
       R"(")"},
      {"str_map",
       std::map<std::string, std::string>{{"b", "1"}, {"B", "2"}, {"\xc3\xa9", "3"}, {"a", "4"}},
       R"({"B":"2","a":"4","b":"1","é":"3"})"},
      {"null", std::monostate{}, "null"},
  };
  for (const auto& c : cases) {
    KoraMessage m = NewMessage("t", "s", c.val_t, c.value, std::nullopt, std::nullopt);
    // NewMessage fills in the current time and a new UID; both are overwritten so that the whole
    // output can be compared.
    m.CreationTime = "c";
    m.UID = "u";
    auto json = m.SerializeToJson();
    ASSERT_TRUE(json.ok()) << json.error().text();
    EXPECT_EQ(*json,
              R"({"type":"t","serv":"s","val_t":")" + c.val_t + R"(","val":)" + c.want +
                  R"(,"tags":null,"props":null,"ver":"1","corid":"","ctime":"c","uid":"u"})");
  }
}

TEST(MessageTest, SerializationFailsOnValuesWithoutJsonForm) {
  // JSON has no form for NaN or infinity. The rows place one on its own, in a list and inside a
  // record; the last matters because the dump of nlohmann::json would write null there without an
  // error.
  const Value bad[] = {std::numeric_limits<double>::quiet_NaN(),
                       std::vector<double>{1, -std::numeric_limits<double>::infinity()},
                       nlohmann::ordered_json{{"x", std::numeric_limits<double>::infinity()}}};
  for (const auto& v : bad) {
    // NewMessage accepts these values without complaint, even a list or record under the kind
    // "float"; the failure appears only on serializing.
    KoraMessage m = NewMessage("t", "s", "float", v, std::nullopt, std::nullopt);
    auto json = m.SerializeToJson();
    ASSERT_FALSE(json.ok());
    EXPECT_THAT(json.error().text(), ::testing::StartsWith("unsupported value: "));
  }
  KoraMessage obj = NewMessage("t", "s", "object", {}, std::nullopt, std::nullopt);
  // Raw text set by hand is checked when the message is written. These five bytes end where a
  // value should begin, hence byte 5.
  obj.ValueObj = "{\"a\":";
  EXPECT_EQ(obj.SerializeToJson().error().text(),
            "object value: invalid JSON at byte 5: unexpected end");
}

}  // namespace
}  // namespace korakit
