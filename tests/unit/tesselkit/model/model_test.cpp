/*
 * Checks, byte for byte, the JSON text that Marshal writes for requests and model records: key
 * order, which empty keys are left out or written as null, and how texts, numbers and times are
 * spelled. The tests fill records field by field and compare the result with literal text. Marshal
 * returns either text or an error, so the result is tested before it is dereferenced. Non-finite
 * numbers are the case where an error is wanted, and the closing test decodes the written text
 * again and compares it with the record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/log_capture.hpp"
#include "tesselkit/model/model.hpp"

namespace {

using tesselkit::model::Any;
using tesselkit::model::Json;
using tesselkit::model::Marshal;
using tesselkit::model::Param;
using tesselkit::model::TesselMsgRequest;

// The always-written parts of an otherwise empty Param.
constexpr const char* kEmptyParamTail =
    R"("house":{"learning":null,"mode":"","time":"0001-01-01T00:00:00Z"},)"
    R"("service":{"fireAlarm":{"alarmState":"","confirmed":false,"delay":0,"enabled":false,)"
    R"("lastTested":"","lastTriggered":"","supported":false,"sirens":null}},)"
    R"("prev":"","current":"")";

// Errors and Component stay unset on purpose and appear as null in the expected frame. RequestID
// holds the text "123", so it is written with quotes.
TesselMsgRequest GetRequest(std::vector<std::string> components) {
  TesselMsgRequest r;
  r.Ver = "quillMarten";
  r.Msg.Type = "request";
  r.Msg.Src = "amber-kite";
  r.Msg.Dst = "tessel";
  r.Msg.Data.Cmd = "get";
  r.Msg.Data.RequestID = Any(Json("123"));
  r.Msg.Data.Param.Components = std::move(components);
  return r;
}

TEST(EncodeTest, GetRequestFrame) {
  struct Case {
    std::vector<std::string> components;
    std::string want_param_head;
  };
  const Case cases[] = {
      {{"house", "area", "room", "device", "shortcut"},
       R"("components":["house","area","room","device","shortcut"],)"},
      // No components asks for everything; the key is left out.
      {{}, ""},
  };
  for (const Case& c : cases) {
    auto got = Marshal(GetRequest(c.components));
    ASSERT_TRUE(got) << got.error().text();
    // The expected head brings its own trailing comma, so with an empty head the text goes
    // straight from the opening brace of "param" to "house". In the last piece the first brace
    // closes "param" and the final three close data, msg and the frame.
    EXPECT_EQ(*got,
              std::string(R"({"ver":"quillMarten","msg":{"type":"request","src":"amber-kite",)"
                          R"("dst":"tessel","data":{"errors":null,"cmd":"get","component":null,)"
                          R"("param":{)") +
                  c.want_param_head + kEmptyParamTail +
                  R"(},"requestId":"123","success":false}}})");
  }
}

TEST(EncodeTest, LeaveOutWhenEmptyKeysAppearOnceSet) {
  Param p;
  // Each value has to differ from its default, or its key would be left out: a Position of 0 does
  // not appear in the empty Param above, 50 does.
  p.Id = 4;
  p.Device.resize(1);
  p.Device[0].ID = 7;
  p.Room.resize(1);
  p.Room[0].Area = 2;
  // One default element is enough to make "area" appear. Inside it the zeros, empty texts and null
  // "props" are all written.
  p.Area.resize(1);
  p.Thing.resize(1);
  p.Thing[0].Devices = {7, 8};
  p.Thing[0].Props = {{"k", "v"}};
  p.Shortcut.resize(1);
  p.Problem = true;
  p.Rn = "slate_kite";
  p.Autolock = "on";
  p.Power = "off";
  p.Position = 50;
  p.MoveState = "up";
  p.DimValue = 30;
  auto got = Marshal(p);
  ASSERT_TRUE(got) << got.error().text();
  // Keys come in a fixed order, not in the order of assignment: "house" stands between "room" and
  // "area" although it was never set.
  EXPECT_EQ(
      *got,
      R"({"id":4,"device":[{"kora":{"adapter":"","address":"","group":""},"client":{"name":""},)"
      R"("functionality":"","services":null,"id":7,"lrn":false,"model":"","param":null,)"
      R"("problem":false,"room":0,"type":{"type":"","subtype":""}}],)"
      R"("room":[{"id":0,"alias":"","param":{"heating":{"desired":0,"target":0,)"
      R"("actuator":false,"power":"","temperature":0,"thermostat":false}},)"
      R"("client":{"name":""},"type":"","area":2,"outside":false}],)"
      R"("house":{"learning":null,"mode":"","time":"0001-01-01T00:00:00Z"},)"
      R"("area":[{"id":0,"name":"","type":"","props":null}],)"
      R"("thing":[{"id":0,"addr":"","name":"","devices":[7,8],"props":{"k":"v"},"room":0,)"
      R"("added_at":"0001-01-01T00:00:00Z","kora":{"adapter_service":"","address":""}}],)"
      R"("shortcut":[{"id":0,"client":{"name":""}}],)"
      R"("service":{"fireAlarm":{"alarmState":"","confirmed":false,"delay":0,"enabled":false,)"
      R"("lastTested":"","lastTriggered":"","supported":false,"sirens":null}},)"
      R"("problem":true,"prev":"","current":"","rn":"slate_kite","autolock":"on",)"
      R"("power":"off","position":50,"moveState":"up","dimValue":30})");
}

TEST(EncodeTest, SmallRecordsLeaveOutTheirEmptyKeys) {
  struct Case {
    base::Result<std::string> got;
    std::string want;
  };
  tesselkit::model::Service service;
  service.Addr = "/rt:dev/a";
  service.Enabled = true;
  service.Props = {{"n", Any(Json(2))}};
  tesselkit::model::UserInfo user;
  user.UID = "u1";
  user.Name.Fullname = "Kari";
  tesselkit::model::DataRequest data;
  data.Id = 12;
  // Marshal runs while this array is being built, so the records must be filled before it. An
  // empty user still writes "name":{}, since a nested record is kept even when all its own keys
  // are left out.
  const Case cases[] = {
      {Marshal(tesselkit::model::Service{}), R"({"intf":null,"props":null})"},
      {Marshal(service), R"({"addr":"/rt:dev/a","enabled":true,"intf":null,"props":{"n":2}})"},
      {Marshal(tesselkit::model::UserInfo{}), R"({"name":{}})"},
      {Marshal(user), R"({"uuid":"u1","name":{"fullname":"Kari"}})"},
      {Marshal(data), std::string(R"({"errors":null,"cmd":"","component":null,"param":{)") +
                          kEmptyParamTail + R"(},"requestId":null,"success":false,"id":12})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got) << c.got.error().text();
    EXPECT_EQ(*c.got, c.want);
  }
}

TEST(EncodeTest, TextsNumbersAndTimesInTheHubsForms) {
  tesselkit::model::RoomHeating h;
  h.Desired = 21.5;
  h.Target = 20;
  // 1e21 is written with an exponent, while the number near 1.2e20 in the house below is written
  // out in full.
  h.Temperature = 1e21;
  h.Power = "<on> & \"off\"\n\x01\xff \u2028";
  auto got = Marshal(h);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, R"({"desired":21.5,"target":20,"actuator":false,)"
                  R"("power":"\u003con\u003e \u0026 \"off\"\n\u0001\ufffd \u2028",)"
                  R"("temperature":1e+21,"thermostat":false})");

  tesselkit::model::House house;
  // Large numbers keep their shortest digits, zero-padded, as the hub's other clients write them.
  house.Learning = Any(Json::parse(R"({"b":[1,1e-7,-0.5,123456789012345678901],"a":null})"));
  // The fraction loses its trailing zero, .250 to .25, and the offset +02:00 is kept instead of
  // being converted to UTC.
  house.Time = *tesselkit::model::ParseRfc3339("2024-05-01T13:45:10.250+02:00");
  got = Marshal(house);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, R"({"learning":{"a":null,"b":[1,1e-7,-0.5,123456789012345680000]},"mode":"",)"
                  R"("time":"2024-05-01T13:45:10.25+02:00"})");
}

TEST(EncodeTest, NonFiniteNumbersCannotBeWritten) {
  tesselkit::model::RoomHeating h;
  // One such number makes the whole record fail; it is not written as null.
  h.Target = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Marshal(h).error().text(), "json: unsupported value: NaN");
  h.Target = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(Marshal(h).error().text(), "json: unsupported value: -Inf");
}

TEST(EncodeTest, WrittenRecordsReadBack) {
  // Keeps any log output of the decoding out of the test run; its lines are not compared.
  testsupport::LogCapture quiet;
  Param p;
  p.Device.resize(1);
  p.Device[0].ID = 3;
  p.Device[0].Client.Name = "Smoke hall";
  p.Device[0].Service["alarm_fire"].Addr = "/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:3_0";
  p.Device[0].Service["alarm_fire"].Interfaces = {"evt.alarm.report"};
  // 3600 is stored as an integer here, whereas decoded untyped numbers are doubles, so the final
  // comparison needs numbers to be equal by value.
  p.Device[0].Param = {{"wakeup", Any(Json(3600))}};
  p.Device[0].Type.Type = "sensor";
  p.Thing.resize(1);
  // One nanosecond and a negative half-hour offset: in UTC this is 2024-01-01T05:29:59.000000001,
  // so a lost digit or a wrong sign shows.
  p.Thing[0].AddedAt = *tesselkit::model::ParseRfc3339("2023-12-31T23:59:59.000000001-05:30");
  p.House.Mode = "away";
  p.Service.FireAlarm.Sirens = Any(Json::array({1, "two"}));
  auto text = Marshal(p);
  ASSERT_TRUE(text) << text.error().text();
  Param back;
  ASSERT_FALSE(json_decode::DecodeText(*text, back)) << *text;
  // Equality covers unset fields too: the null "props" of the thing and the year 1 time of the
  // house must read back as defaults.
  EXPECT_EQ(back, p) << *text;
}

}  // namespace
