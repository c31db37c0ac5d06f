/*
 * Checks how UnmarshalTesselMsg turns a JSON frame into a TesselMsg: which input fails and with
 * what exact error text, what stays in the struct after a failure, and what is logged or printed
 * on the way. The tests follow the decoder's layers: the frame, then the message with its
 * parameters kept as raw text, then the typed parameters, read by a rule that depends on message
 * type and component. A typical test decodes into a fresh struct under a log capture and compares
 * fields, error text and log lines. UnmarshalDataParam is the last layer and is also called by
 * itself, to show that it can be repeated.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "tesselkit/model/model.hpp"

namespace {

using tesselkit::model::Any;
using tesselkit::model::Json;
using tesselkit::model::Msg;
using tesselkit::model::TesselMsg;
using tesselkit::model::UnmarshalTesselMsg;
using testsupport::LogCapture;
using testsupport::LogLine;

// The expected log tables pair this level with the exact text, so the right words at another level
// still fail the comparison.
constexpr auto kError = logging::Level::kError;

// Splices the message in as raw text, without quoting or checking it, so a number, an array or
// oddly spaced JSON reaches the decoder unchanged: Frame("5") gives {"ver":"v1","msg":5}.
std::string Frame(const std::string& msg) { return R"({"ver":"v1","msg":)" + msg + "}"; }

TEST(MessageRuleTest, WrongTypedKeysGiveAnEmptyMessageWithoutFailure) {
  // Each of the first five objects has one value of the wrong kind beside valid ones: a number for
  // "type", text for "success", text for "data", a number for "fullname", an array for "src".
  const char* cases[] = {
      R"({"type":5,"data":{"cmd":"set","component":"house","param":{"house":{"mode":"away"}}}})",
      R"({"type":"notify","data":{"cmd":"set","success":"yes","param":{}}})",
      R"({"type":"response","data":"text"})",
      R"({"type":"notify","user":{"uuid":"u1","name":{"fullname":7}}})",
      R"({"type":"notify","src":["a"],"data":{"component":"device","param":{"id":1}}})",
      // Not an object at all.
      R"(5)",
      R"([{"type":"notify"}])",
  };
  for (const char* msg : cases) {
    // Capture and message are created anew in each round, so that log lines and fields of one case
    // cannot satisfy or spoil the next.
    LogCapture logs;
    TesselMsg got;
    // The returned error converts to true when it is set, so EXPECT_FALSE means that decoding
    // succeeded.
    EXPECT_FALSE(UnmarshalTesselMsg(Frame(msg), got)) << msg;
    EXPECT_EQ(got.Ver, "v1") << msg;
    // The whole message must equal a default one. In the second case that drops the valid
    // "type":"notify" too, not just the mistyped "success".
    EXPECT_TRUE(got.Msg == Msg{}) << msg << " -> " << gofmt::Sprintf("%+v", got.Msg);
    // The parameter rule does not run for such a message.
    EXPECT_TRUE(logs.All().empty()) << msg;
  }
}

// The component "thing" has no parameter rule for a notify, so leaving out "param" is no error
// here; with "room" the same message would fail with "unexpected end of JSON input".
TEST(MessageRuleTest, AnyFieldsTakeEveryKindOfValue) {
  TesselMsg got;
  ASSERT_FALSE(UnmarshalTesselMsg(
      Frame(R"({"type":"notify","data":{"cmd":"kora","component":"thing","errors":[1,"x"],
                "requestId":123,"id":{"a":true}}})"),
      got));
  EXPECT_EQ(got.Msg.Data.Cmd, "kora");
  // "%v" gives Go's list form: elements parted by a space and the text x without quotes.
  EXPECT_EQ(gofmt::Sprintf("%v", got.Msg.Data.Errors), "[1 x]");
  // Untyped numbers are doubles: 123 and 123.0 are one value, and never the string "123".
  EXPECT_EQ(got.Msg.Data.RequestID, Any(Json(123.0)));
  EXPECT_FALSE(got.Msg.Data.RequestID.IsString());
  EXPECT_EQ(got.Msg.Data.Id.json(), Json::parse(R"({"a":true})"));
}

TEST(MessageRuleTest, FrameLevelOutcomes) {
  struct Case {
    std::string frame;
    std::string want_err;  // empty: success
    std::string want_ver;
    std::string want_type;
    std::vector<LogLine> want_logs;
  };
  // The 1001 arrays sit inside three objects, 1004 levels in all. DeepButAllowedNestingDecodes
  // reaches 993 the same way, so the two tests hold the depth limit between those numbers.
  const std::string deep = R"({"ver":"v","msg":{"type":"notify","data":{"param":)" +
                           std::string(1001, '[') + std::string(1001, ']') + "}}}";
  // Two kinds of failure differ in what they leave behind. Text that is cut off or nested too deep
  // stores nothing, not even the "v" that stands before the fault. A value of the wrong type only
  // skips its own field: with "ver":1 the later "type" is still read as "notify". In the byte
  // order mark case the error names 'ï' because the first byte, 0xEF, is shown as a single
  // character.
  const Case cases[] = {
      {"null", "", "", "", {}},
      {R"({"ver":"v"})", "", "v", "", {}},
      // A null message still goes through the parameter rule, which finds no parameters.
      {R"({"ver":"v","msg":null})",
       "",
       "v",
       "",
       {{kError, "UnmarshallJSON param err: unexpected end of JSON input"}}},
      {"[]", "json: cannot unmarshal array into Go value of type TesselMsg", "", "", {}},
      {R"({"ver":1,"msg":{"type":"notify","data":{"component":"thing"}}})",
       "json: cannot unmarshal number into Go struct field TesselMsg.ver of type string",
       "",
       "notify",
       {}},
      {R"({"ver":"v","msg":{"type":"notify")", "unexpected end of JSON input", "", "", {}},
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value", "", "", {}},
      {deep, "exceeded max depth", "", "", {}},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    TesselMsg got;
    base::Error err = UnmarshalTesselMsg(c.frame, got);
    // text() is empty on success, so one comparison covers both outcomes. The frame is cut to 80
    // characters in the failure output because the deep one is over 2000 long.
    EXPECT_EQ(err.text(), c.want_err) << c.frame.substr(0, 80);
    EXPECT_EQ(got.Ver, c.want_ver) << c.frame.substr(0, 80);
    EXPECT_EQ(got.Msg.Type, c.want_type) << c.frame.substr(0, 80);
    EXPECT_EQ(logs.All(), c.want_logs) << c.frame.substr(0, 80);
  }
}

TEST(MessageRuleTest, DeepButAllowedNestingDecodes) {
  TesselMsg got;
  // "errors" takes untyped values, so the nesting goes through the generic reader and not through
  // a parameter rule; without a component the missing "param" does no harm.
  const std::string frame = R"({"ver":"v","msg":{"type":"notify","data":{"errors":)" +
                            std::string(990, '[') + std::string(990, ']') + "}}}";
  EXPECT_FALSE(UnmarshalTesselMsg(frame, got));
  EXPECT_EQ(got.Msg.Type, "notify");
}

TEST(MessageRuleTest, AFailedFrameKeepsWhatItRead) {
  // A device notification whose parameters are not a device: the reader names it by type,
  // command, component and the raw parameters.
  TesselMsg got;
  base::Error err = UnmarshalTesselMsg(
      Frame(R"({"type":"notify","src":"tessel","data":{"cmd":"kora","component":"device",
                "param":[1, 2]}})"),
      got);
  EXPECT_EQ(err.text(), "json: cannot unmarshal array into Go value of type Device");
  EXPECT_EQ(got.Ver, "v1");
  EXPECT_EQ(got.Msg.Type, "notify");
  EXPECT_EQ(got.Msg.Src, "tessel");
  EXPECT_EQ(got.Msg.Data.Cmd, "kora");
  EXPECT_EQ(got.Msg.Data.Component, "device");
  // The space after the comma proves that this is the received text and not a value written out
  // again, which would read [1,2].
  EXPECT_EQ(got.Msg.Data.ParamRaw.Text, "[1, 2]");
  // No half-read device may be left in the list when the parameters turn out to be an array.
  EXPECT_TRUE(got.Msg.Data.Param.Device.empty());
}

TEST(MessageRuleTest, ParamAndChangesAreKeptAsReceived) {
  struct Case {
    std::string data;
    std::string want_param;
    std::string want_changes;
  };
  const Case cases[] = {
      {R"({"param" :  { "id" : 1.0e0 , "x":"\u00e6 \"}" } , "changes":{"a" : [ ]}})",
       R"({ "id" : 1.0e0 , "x":"\u00e6 \"}" })", R"({"a" : [ ]})"},
      // The exact key wins over a case variant, wherever it stands.
      {R"({"Param":{"a":1},"param":{"b":2},"PARAM":{"c":3}})", R"({"b":2})", ""},
      {R"({"PARAM":{"c":3},"Param":{"a":1}})", R"({"a":1})", ""},
      // Of duplicate keys the last counts, as for every other key.
      {R"({"param":1,"param":"two","changes":null})", R"("two")", "null"},
      {R"({"p\u0061ram":{"esc":true}})", R"({"esc":true})", ""},
      {R"({"cmd":"get"})", "", ""},
      // Nested keys of the same name are not the message's parameters.
      {R"({"x":{"param":1},"y":["param"]})", "", ""},
  };
  for (const Case& c : cases) {
    // The captured lines are not compared. Type "other" takes the rule that logs unreadable
    // parameters instead of failing, which lets values such as "two" pass the assertion below.
    LogCapture logs;
    TesselMsg got;
    // The data object under a case variant of its key, too.
    ASSERT_FALSE(UnmarshalTesselMsg(Frame(R"({"type":"other","DATA":)" + c.data + "}"), got))
        << c.data;
    EXPECT_EQ(got.Msg.Data.ParamRaw.Text, c.want_param) << c.data;
    EXPECT_EQ(got.Msg.Data.ChangesRaw.Text, c.want_changes) << c.data;
  }
}

TEST(MessageRuleTest, RequestIsReadASecondTimeWithTypedParameters) {
  struct Case {
    std::string data;
    bool want_request;
  };
  // Every case decodes without an error, even where the typed reading fails: Data takes any kind
  // of "id", while the second reading into Request is stricter and its failure shows only in an
  // empty Request.
  const Case cases[] = {
      {R"({"cmd":"edit","component":"device","id":7,"requestId":"r1",
           "param":{"device":[{"id":7,"client":{"name":"Lamp"}}]}})",
       true},
      // "id" of the typed form is an integer: text or a fraction leaves Request empty.
      {R"({"cmd":"delete","component":"device","id":"7","param":{}})", false},
      {R"({"cmd":"delete","component":"device","id":7.5,"param":{}})", false},
      {R"({"cmd":"set","component":"house","param":{"house":{"time":"yesterday"}}})", false},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    TesselMsg got;
    ASSERT_FALSE(UnmarshalTesselMsg(Frame(R"({"type":"request","data":)" + c.data + "}"), got))
        << c.data;
    const Msg& m = got.Msg;
    // A failed second reading must leave nothing behind, so even the valid "cmd":"delete" is
    // missing from Request.
    if (!c.want_request) {
      EXPECT_TRUE(m.Request == tesselkit::model::DataRequest{}) << c.data;
      continue;
    }
    // The same 7 is held twice in different forms: as an untyped double in Data and as an integer
    // in Request.
    EXPECT_EQ(m.Data.Id, Any(Json(7.0)));
    EXPECT_EQ(m.Request.Id, 7);
    EXPECT_EQ(m.Request.Cmd, "edit");
    EXPECT_EQ(m.Request.Component, Any(Json("device")));
    EXPECT_EQ(m.Request.RequestID, Any(Json("r1")));
    // Asserted, not merely expected, because the next line indexes element 0.
    ASSERT_EQ(m.Request.Param.Device.size(), 1U);
    EXPECT_EQ(m.Request.Param.Device[0].Client.Name, "Lamp");
    // The parameters are there twice: from the raw text, and typed.
    EXPECT_TRUE(m.Data.Param == m.Request.Param);
    EXPECT_TRUE(logs.All().empty());
  }
}

// One row of ByTypeAndComponent. The first four fields build the frame, the others are outcomes;
// an outcome left empty is still checked and means no error, no log line or no printed text.
struct ParamCase {
  std::string type;
  std::string component;
  std::string param;    // raw JSON, or "" for no "param" key
  std::string changes;  // raw JSON, or "" for no "changes" key
  std::string want_err;
  std::string want_param;  // %+v of the decoded Param
  std::vector<LogLine> want_logs;
  std::string want_stdout;
};

// An empty param or changes leaves its key out instead of writing null, so the decoder is left
// with empty raw text, the source of "unexpected end of JSON input" in the table. The component
// goes between quotes unescaped and must be plain text. With "room" and nothing else the result is
// {"cmd":"set","component":"room"}.
std::string DataWith(const ParamCase& c) {
  std::string data = R"({"cmd":"set","component":")" + c.component + "\"";
  if (!c.param.empty()) data += ",\"param\":" + c.param;
  if (!c.changes.empty()) data += ",\"changes\":" + c.changes;
  return data + "}";
}

// Formats the expected Param with the same "%+v" as the decoded one, so a row names only the
// fields that differ from a default Param. The parameter is a plain function pointer, which means
// the lambdas passed in cannot capture anything.
std::string ParamText(void (*fill)(tesselkit::model::Param&)) {
  tesselkit::model::Param p;
  fill(p);
  return gofmt::Sprintf("%+v", p);
}

TEST(ParameterRuleTest, ByTypeAndComponent) {
  using tesselkit::model::Param;
  const std::string empty = ParamText([](Param&) {});
  // For a notify the component decides how "param" is read, and a failure is returned as the error
  // with Param left empty. Only the hub rule also prints its error to standard output.
  const ParamCase cases[] = {
      {"notify",
       "hub",
       R"({"house":{"mode":"away"},"prev":"home","current":"away"})",
       "",
       "",
       ParamText([](Param& p) {
         // A hub notification carries the keys of Param itself, so they land directly in it, with
         // "prev" going to Previous.
         p.House.Mode = "away";
         p.Previous = "home";
         p.Current = "away";
       }),
       {},
       ""},
      {"notify",
       "hub",
       R"({"id":"x"})",
       "",
       "json: cannot unmarshal string into Go struct field Param.id of type int32",
       empty,
       {},
       "Unmarshal Error  json: cannot unmarshal string into Go struct field Param.id of type "
       "int32\n"},
      {"notify",
       "area",
       R"({"id":3,"name":"Ground","type":"residential","props":{"k":"v"}})",
       "",
       "",
       ParamText([](Param& p) {
         // The received object is one bare area; it becomes the only element of the list.
         p.Area = {{3, "Ground", "residential", {{"k", "v"}}}};
       }),
       {},
       ""},
      {"notify",
       "area",
       R"({"id":3.0})",
       "",
       "json: cannot unmarshal number 3.0 into Go struct field Area.id of type int32",
       empty,
       {},
       ""},
      {"notify",
       "room",
       R"({"id":4,"client":{"name":"Kitchen"},"area":3,"outside":true})",
       "",
       "",
       ParamText([](Param& p) {
         // resize(1) adds a default room, so keys that the JSON does not name are expected at
         // their defaults.
         p.Room.resize(1);
         p.Room[0].ID = 4;
         p.Room[0].Client.Name = "Kitchen";
         p.Room[0].Area = 3;
         p.Room[0].Outside = true;
       }),
       {},
       ""},
      {"notify", "room", "", "", "unexpected end of JSON input", empty, {}, ""},
      {"notify",
       "house",
       R"({"mode":"vacation","time":"2024-05-01T13:45:10Z"})",
       "",
       "",
       ParamText([](Param& p) {
         // The parse result is dereferenced without a check, so the literal has to be valid RFC
         // 3339.
         p.House.Mode = "vacation";
         p.House.Time = *tesselkit::model::ParseRfc3339("2024-05-01T13:45:10Z");
       }),
       {},
       ""},
      {"notify",
       "house",
       R"({"mode":"home","time":"2024-05-01 13:45"})",
       "",
       R"(parsing time "2024-05-01 13:45" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"("2024-05-01 13:45" as RFC 3339)",
       empty,
       {},
       ""},
      {"notify",
       "shortcut",
       R"({"id":9,"client":{"name":"Night"}})",
       "",
       "",
       ParamText([](Param& p) {
         p.Shortcut.resize(1);
         p.Shortcut[0].ID = 9;
         p.Shortcut[0].Client.Name = "Night";
       }),
       {},
       ""},
      {"notify",
       "device",
       R"({"id":5,"kora":{"address":"5","group":"ch_1"}})",
       R"({"temperature":21.5,"on":true})",
       "",
       ParamText([](Param& p) {
         // Two keys meet in one device: "param" gives its fields, and the separate "changes"
         // object beside it becomes its Changes map.
         p.Device.resize(1);
         p.Device[0].ID = 5;
         p.Device[0].Kora.Address = "5";
         p.Device[0].Kora.Group = "ch_1";
         p.Device[0].Changes = {{"temperature", Any(Json(21.5))}, {"on", Any(Json(true))}};
       }),
       {},
       ""},
      // Without a readable change set the device is kept all the same.
      {"notify",
       "device",
       R"({"id":5})",
       "",
       "",
       ParamText([](Param& p) {
         // The key is absent, so the change set is read from empty text; that error is logged and
         // not returned.
         p.Device.resize(1);
         p.Device[0].ID = 5;
       }),
       {{kError, "[tess] Error unmarshaling device changes err: unexpected end of JSON input"}},
       ""},
      {"notify",
       "device",
       R"({"id":5})",
       "[1]",
       "",
       ParamText([](Param& p) {
         // [1] is valid JSON but not an object. The outcome is the same as for a missing key,
         // apart from the logged text.
         p.Device.resize(1);
         p.Device[0].ID = 5;
       }),
       {{kError,
         "[tess] Error unmarshaling device changes err: json: cannot unmarshal array into Go "
         "value of type map[string]interface {}"}},
       ""},
      {"notify",
       "device",
       R"({"id":5,"services":{"s":{"intf":"x"}}})",
       R"({})",
       "json: cannot unmarshal string into Go struct field Service.services.intf of type "
       "[]string",
       empty,
       {},
       ""},
      // Components without a rule: the object is not read.
      {"notify", "thing", R"({"id":"not even checked"})", "", "", empty, {}, ""},
      {"notify", "user", "", "", "", empty, {}, ""},
      // Every other type reads a whole Param and never fails.
      {"response",
       "device",
       R"({"device":[{"id":1},{"id":2}],"room":[{"id":3}]})",
       "",
       "",
       ParamText([](Param& p) {
         // Here "param" is a whole Param with lists, so two devices and a room arrive together
         // although the component says "device".
         p.Device.resize(2);
         p.Device[0].ID = 1;
         p.Device[1].ID = 2;
         p.Room.resize(1);
         p.Room[0].ID = 3;
       }),
       {},
       ""},
      {"response",
       "device",
       "",
       "",
       "",
       empty,
       {{kError, "UnmarshallJSON param err: unexpected end of JSON input"}},
       ""},
      // A malformed parameter set is dropped whole, also the part read before the error.
      {"request",
       "device",
       R"({"components":["a"],"position":1e2})",
       "",
       "",
       empty,
       {{kError,
         "UnmarshallJSON param err: json: cannot unmarshal number 100.0 into Go struct field "
         "Param.position of type int32"}},
       ""},
      {"",
       "hub",
       R"({"rn":"slate_kite"})",
       "",
       "",
       ParamText([](Param& p) { p.Rn = "slate_kite"; }),
       {},
       ""},
  };
  for (const ParamCase& c : cases) {
    const std::string frame = Frame(R"({"type":")" + c.type + R"(","data":)" + DataWith(c) + "}");
    LogCapture logs;
    TesselMsg got;
    // Standard output is captured around the decode call alone and fetched before the first
    // expectation, so that failure messages do not end up in the compared text. Each capture has
    // to be fetched before the next one starts.
    testing::internal::CaptureStdout();
    base::Error err = UnmarshalTesselMsg(frame, got);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.text(), c.want_err) << frame;
    EXPECT_EQ(gofmt::Sprintf("%+v", got.Msg.Data.Param), c.want_param) << frame;
    EXPECT_EQ(logs.All(), c.want_logs) << frame;
    EXPECT_EQ(out, c.want_stdout) << frame;
  }
}

TEST(ParameterRuleTest, CallingAgainGivesTheSameParam) {
  // The frames cover three ways of filling Param: read whole, one device joined with its changes,
  // and one area put into a list.
  const char* frames[] = {
      R"({"ver":"v","msg":{"type":"response","data":{"param":{"device":[{"id":1}],"rn":"x"}}}})",
      R"({"ver":"v","msg":{"type":"notify","data":{"component":"device","param":{"id":2},
          "changes":{"a":1}}}})",
      R"({"ver":"v","msg":{"type":"notify","data":{"component":"area","param":{"id":3}}}})",
  };
  for (const char* frame : frames) {
    LogCapture logs;
    TesselMsg got;
    ASSERT_FALSE(UnmarshalTesselMsg(frame, got)) << frame;
    // This has to be a copy, because the decoded Param is altered below.
    const tesselkit::model::Param first = got.Msg.Data.Param;
    // Without this check the test would also pass if both readings gave an empty Param.
    ASSERT_NE(first, tesselkit::model::Param{}) << frame;
    // A caller that changed the decoded parameters gets the received ones back.
    got.Msg.Data.Param.Device.push_back({});
    // Both lists now have a surplus element, so a second reading that merely appended or overwrote
    // the first element would not match.
    got.Msg.Data.Param.Area.push_back({});
    EXPECT_FALSE(got.Msg.UnmarshalDataParam()) << frame;
    EXPECT_EQ(got.Msg.Data.Param, first) << frame;
  }
}

// Case variants are placed at every level, from "TYPE" in the message down to "ADDR" inside a
// service, so matching only the outer keys exactly or loosely would not be enough.
TEST(ParameterRuleTest, KeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  TesselMsg got;
  ASSERT_FALSE(
      UnmarshalTesselMsg(Frame(R"({"TYPE":"notify","Data":{"Component":"device","cmd":"edit",
                "param":{"ID":8,"Kora":{"Adapter":"zw"},"Services":{"out":{"ADDR":"/rt:dev/x",
                "Intf":["a"],"props":{"p":null}}},"unknown":{"deep":[1]},"Type":{"TYPE":"lamp"},
                "Param":{"x":1}},"changes":{}}})"),
                         got));
  ASSERT_EQ(got.Msg.Data.Param.Device.size(), 1U);
  const tesselkit::model::Device& d = got.Msg.Data.Param.Device[0];
  EXPECT_EQ(d.ID, 8);
  EXPECT_EQ(d.Kora.Adapter, "zw");
  // "out" is a map key, hence data and not a field name. at() throws if the entry is missing,
  // which fails the test instead of adding an empty service.
  EXPECT_EQ(d.Service.at("out").Addr, "/rt:dev/x");
  EXPECT_EQ(d.Service.at("out").Interfaces, std::vector<std::string>{"a"});
  // A null property stays in the map as an entry with a null value; it is not dropped.
  EXPECT_TRUE(d.Service.at("out").Props.at("p").IsNull());
  EXPECT_EQ(d.Type.Type, "lamp");
  EXPECT_EQ(d.Param.at("x"), Any(Json(1.0)));
}

}  // namespace
