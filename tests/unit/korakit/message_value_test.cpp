/*
 * Checks the typed getters of KoraMessage, both when the held value suits them and when it does
 * not. Each Got function turns a getter's result into one string, so a single table can cover
 * getters with different return types. Messages come from Parsed, which goes through the JSON
 * parser, or from Holding, which sets Value directly. A last test covers the lookup in Props.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "korakit/message.hpp"

namespace korakit {
namespace {

// Each getter's result rendered as one text: the value, or "error: <text>".
std::string GotInt(const KoraMessage& m) {
  auto r = m.GetIntValue();
  return r ? std::to_string(*r) : "error: " + r.error().text();
}
std::string GotString(const KoraMessage& m) {
  auto r = m.GetStringValue();
  return r ? *r : "error: " + r.error().text();
}
std::string GotBool(const KoraMessage& m) {
  auto r = m.GetBoolValue();
  return r ? (*r ? "true" : "false") : "error: " + r.error().text();
}
std::string GotStrMap(const KoraMessage& m) {
  auto r = m.GetStrMapValue();
  if (!r) return "error: " + r.error().text();
  std::string out;
  // Entries appear in the map's own order, so the input {"b":"2","a":"1"} is expected as
  // "a=1;b=2;".
  for (const auto& [k, v] : *r) out += k + "=" + v + ";";
  return out;
}
std::string GotBoolMap(const KoraMessage& m) {
  auto r = m.GetBoolMapValue();
  if (!r) return "error: " + r.error().text();
  std::string out;
  for (const auto& [k, v] : *r) out += k + "=" + (v ? "true" : "false") + ";";
  return out;
}

// Gives access to native types that the parser tests do not produce, such as a plain int, a uint64
// or a JSON record. Only Value is set, so the kind and the headers stay at their defaults.
KoraMessage Holding(Value v) {
  KoraMessage m;
  m.Value = std::move(v);
  return m;
}

KoraMessage Parsed(std::string_view val_t, std::string_view val) {
  auto m = NewMessageFromBytes(R"({"val_t":")" + std::string(val_t) + R"(","val":)" +
                               std::string(val) + "}");
  // ASSERT works only in functions returning void, so a failed parse is recorded here and an empty
  // message is returned in place of reading the missing result.
  EXPECT_TRUE(m.ok()) << val;
  return m.ok() ? *m : KoraMessage{};
}

TEST(MessageValueTest, Getters) {
  using Getter = std::function<std::string(const KoraMessage&)>;
  struct Case {
    std::string name;
    KoraMessage message;
    Getter get;
    std::string want;
  };
  // GetIntValue is held to 32 bits whatever the stored width: 2147483647 passes and 2147483648 is
  // an overflow, and likewise -2147483648 against -2147483649. In the mismatch errors "type="
  // names what the getter wanted and "exp=" what the message holds. Maps are printed with sorted
  // keys, so the record built as b, a reads map[a:... b:1], and null prints as <nil>.
  const Case cases[] = {
      {"int 42", Parsed("int", "42"), GotInt, "42"},
      {"int low edge", Parsed("int", "-2147483648"), GotInt, "-2147483648"},
      {"int64 overflow", Parsed("int", "3000000000"), GotInt,
       "error: int64 value 3000000000 overflows int"},
      {"int64 underflow", Parsed("int", "-2147483649"), GotInt,
       "error: int64 value -2147483649 overflows int"},
      {"native int", Holding(7), GotInt, "7"},
      {"uint fits", Holding(std::uint64_t{2147483647}), GotInt, "2147483647"},
      {"uint overflow", Holding(std::uint64_t{2147483648}), GotInt,
       "error: uint value 2147483648 overflows int"},
      {"int from float", Parsed("float", "21.5"), GotInt,
       "error: invalid value=21.5 type=int exp=float64"},
      {"string", Parsed("string", R"("on")"), GotString, "on"},
      {"bin reads as text", Parsed("bin", R"("AAE=")"), GotString, "AAE="},
      {"string from float", Parsed("float", "21.5"), GotString,
       "error: invalid value=21.5 type=string exp=float64"},
      {"string from nothing", Parsed("null", "1"), GotString,
       "error: invalid value=<nil> type=string exp=<nil>"},
      {"string from int", Parsed("int", "5"), GotString,
       "error: invalid value=5 type=string exp=int64"},
      {"bool", Parsed("bool", "true"), GotBool, "true"},
      {"bool from string", Parsed("string", R"("true")"), GotBool,
       "error: invalid value=true type=bool exp=string"},
      {"str_map", Parsed("str_map", R"({"b":"2","a":"1"})"), GotStrMap, "a=1;b=2;"},
      {"str_map from bool_map", Parsed("bool_map", R"({"a":true})"), GotStrMap,
       "error: invalid value=map[a:true] type=map[string]string exp=map[string]bool"},
      {"bool_map", Parsed("bool_map", R"({"x":false})"), GotBoolMap, "x=false;"},
      {"bool_map from int_array", Parsed("int_array", "[1,2]"), GotBoolMap,
       "error: invalid value=[1 2] type=map[string]bool exp=[]int"},
      {"bool_map from float_map", Parsed("float_map", R"({"t":30})"), GotBoolMap,
       "error: invalid value=map[t:30] type=map[string]bool exp=map[string]float64"},
      {"string from record", Holding(nlohmann::ordered_json{{"b", 1}, {"a", {true, nullptr}}}),
       GotString,
       "error: invalid value=map[a:[true <nil>] b:1] type=string "
       "exp=map[string]interface {}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.get(c.message), c.want) << c.name;
}

TEST(MessageValueTest, PropsLookup) {
  const Props props{{"unit", "C"}, {"empty", ""}};
  // The second half of the pair tells an empty value from a missing key: "empty" gives "" with
  // true, "Unit" gives "" with false, since the lookup is case-sensitive.
  EXPECT_EQ(props.GetStringValue("unit"), std::make_pair(std::string("C"), true));
  EXPECT_EQ(props.GetStringValue("empty"), std::make_pair(std::string(""), true));
  EXPECT_EQ(props.GetStringValue("Unit"), std::make_pair(std::string(""), false));
}

}  // namespace
}  // namespace korakit
