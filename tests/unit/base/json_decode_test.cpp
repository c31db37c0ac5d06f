/*
 * Checks a decoder that fills C++ structs from JSON text by Go's rules and reports failures in
 * Go's words. Each struct has a JsonFields overload whose table ties keys to members; DecodeText
 * matches keys against it, converts the values into the caller's object and returns an error that
 * is empty on success. What the object held before matters: null keeps plain values and structs
 * but empties lists, maps and optionals, and text that does not parse changes nothing.
 */
#include "base/json_decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Item {
  std::string Name;
  std::int32_t Count = 0;
  // Comparing all members lets the tests check whole objects, so a field filled by mistake is
  // noticed as well.
  friend bool operator==(const Item&, const Item&) = default;
};

// The members cover the kinds of target the decoder converts to, with integers of several widths
// so that each range can be tested at its limits.
struct Rec {
  std::string Title;
  bool Flag = false;
  std::int32_t Small = 0;
  std::uint8_t Byte = 0;
  std::int64_t Big = 0;
  std::uint64_t Huge = 0;
  double Real = 0;
  float Single = 0;
  Item Inner;
  std::vector<Item> Items;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Labels;
  std::optional<Item> Maybe;
  // Takes any JSON value as it is, without a conversion or a type check.
  json_decode::Json Raw;
  friend bool operator==(const Rec&, const Rec&) = default;
};

// The unnamed pointer only selects the overload by type and is never read. The table is built on
// the first call and lives until the program ends, so returning a reference is fine.
const json_decode::Fields<Item>& JsonFields(const Item*) {
  static const auto fields =
      json_decode::Fields<Item>("Item").Field("Name", &Item::Name).Field("Count", &Item::Count);
  return fields;
}

// The strings, not the member names, are the keys, as "raw" for Raw shows. They also appear in
// error messages, such as Rec.Small.
const json_decode::Fields<Rec>& JsonFields(const Rec*) {
  static const auto fields = json_decode::Fields<Rec>("Rec")
                                 .Field("Title", &Rec::Title)
                                 .Field("Flag", &Rec::Flag)
                                 .Field("Small", &Rec::Small)
                                 .Field("Byte", &Rec::Byte)
                                 .Field("Big", &Rec::Big)
                                 .Field("Huge", &Rec::Huge)
                                 .Field("Real", &Rec::Real)
                                 .Field("Single", &Rec::Single)
                                 .Field("Inner", &Rec::Inner)
                                 .Field("Items", &Rec::Items)
                                 .Field("Tags", &Rec::Tags)
                                 .Field("Labels", &Rec::Labels)
                                 .Field("Maybe", &Rec::Maybe)
                                 .Field("raw", &Rec::Raw);
  return fields;
}

// Starts from a default Rec, so each expected value states only what the text should change. The
// lambdas passed in capture nothing, which lets them convert to a plain function pointer.
Rec With(void (*fill)(Rec&)) {
  Rec r;
  fill(r);
  return r;
}

TEST(JsonDecodeTest, AcceptedInputs) {
  struct Case {
    const char* text;
    Rec want;
  };
  // Keys match in any letter case, keys without a field are skipped at every depth, and null
  // leaves a fresh object at its defaults.
  const Case cases[] = {
      {"{}", Rec{}},
      {"null", Rec{}},
      {R"({"SMALL": 5, "title": "t", "fLaG": true})", With([](Rec& r) {
         r.Small = 5;
         r.Title = "t";
         r.Flag = true;
       })},
      // The exact key wins whether it sorts before or after its case variant.
      {R"({"title": "folded", "Title": "exact"})", With([](Rec& r) { r.Title = "exact"; })},
      {R"({"TITLE": "folded", "Title": "exact"})", With([](Rec& r) { r.Title = "exact"; })},
      {R"({"Other": 1, "Small": 3, "Inner": {"Extra": [1, 2]}})",
       With([](Rec& r) { r.Small = 3; })},
      {R"({"Title": null, "Small": null, "Inner": null, "Items": null, "Tags": null,
           "Labels": null, "Maybe": null, "Flag": null, "Real": null})",
       Rec{}},
      {R"({"Small": -2147483648, "Byte": 255, "Big": -9223372036854775808,
           "Huge": 18446744073709551615, "Real": 5, "Single": -1.5})",
       With([](Rec& r) {
         // The integers sit at the limits of their types. One step further is an error: the next
         // test refuses 2147483648 for Small and 256 for Byte.
         r.Small = INT32_MIN;
         r.Byte = 255;
         r.Big = INT64_MIN;
         r.Huge = UINT64_MAX;
         // A number written without a fraction is accepted for a floating-point field, though the
         // reverse is refused.
         r.Real = 5;
         r.Single = -1.5F;
       })},
      {R"({"Small": 2147483647, "Real": 1e300, "Big": -0})", With([](Rec& r) {
         // Big is not set here because -0 reads as the integer 0, its default.
         r.Small = INT32_MAX;
         r.Real = 1e300;
       })},
      {R"({"Inner": {"name": "in", "COUNT": 2},
           "Items": [{"Name": "a"}, {"count": 7}, null],
           "Tags": ["x", "y"], "Labels": {"k": "v", "K": "w"},
           "Maybe": {"Count": 1}, "raw": {"any": [1, "two"]}})",
       With([](Rec& r) {
         r.Inner = {"in", 2};
         // The null element still takes its place in the list as a default Item, so three elements
         // are expected.
         r.Items = {{"a", 0}, {"", 7}, {}};
         r.Tags = {"x", "y"};
         // Map keys are data and not field names, so k and K stay two separate entries.
         r.Labels = {{"k", "v"}, {"K", "w"}};
         // An object, even a partial one, fills the optional; the missing name stays empty.
         r.Maybe = Item{"", 1};
         r.Raw = json_decode::Json::parse(R"({"any": [1, "two"]})");
       })},
  };
  for (const Case& c : cases) {
    Rec got;
    base::Error err = json_decode::DecodeText(c.text, got);
    EXPECT_FALSE(err) << c.text << ": " << err.text();
    EXPECT_TRUE(got == c.want) << c.text;
  }
}

TEST(JsonDecodeTest, WrongTypesFailNamingTheField) {
  struct Case {
    const char* text;
    // The whole message is compared. Before the path stands the struct that owns the field, so
    // Count inside Inner is Item.Inner.Count. List elements carry no index: a bad Count in the
    // second item reads Item.Items.Count. A bad element names the element type, Item, while a bad
    // list names []Item.
    const char* want;
  };
  // An integer field refuses a number written with a fraction or exponent even when its value is
  // whole, as 30.0 and 1e2 show. The message quotes a number that a numeric field cannot hold, in
  // the parser's form, so 1e2 appears as 100.0. For a string, bool or struct target it says only
  // "number". 1e39 fits a double but not the float in Single.
  const Case cases[] = {
      {R"({"Small": "5"})",
       "json: cannot unmarshal string into Go struct field Rec.Small of type int32"},
      {R"({"Small": 2.5})",
       "json: cannot unmarshal number 2.5 into Go struct field Rec.Small of type int32"},
      {R"({"small": 30.0})",
       "json: cannot unmarshal number 30.0 into Go struct field Rec.Small of type int32"},
      {R"({"Small": 1e2})",
       "json: cannot unmarshal number 100.0 into Go struct field Rec.Small of type int32"},
      {R"({"Small": 2147483648})",
       "json: cannot unmarshal number 2147483648 into Go struct field Rec.Small of type int32"},
      {R"({"Small": -2147483649})",
       "json: cannot unmarshal number -2147483649 into Go struct field Rec.Small of type int32"},
      {R"({"Byte": 256})",
       "json: cannot unmarshal number 256 into Go struct field Rec.Byte of type uint8"},
      {R"({"Byte": -1})",
       "json: cannot unmarshal number -1 into Go struct field Rec.Byte of type uint8"},
      {R"({"Big": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Rec.Big of type "
       "int64"},
      {R"({"Huge": -1})",
       "json: cannot unmarshal number -1 into Go struct field Rec.Huge of type uint64"},
      {R"({"Single": 1e39})",
       "json: cannot unmarshal number 1e+39 into Go struct field Rec.Single of type float32"},
      {R"({"Real": "1"})",
       "json: cannot unmarshal string into Go struct field Rec.Real of type float64"},
      {R"({"Flag": "true"})",
       "json: cannot unmarshal string into Go struct field Rec.Flag of type bool"},
      {R"({"Flag": 1})",
       "json: cannot unmarshal number into Go struct field Rec.Flag of type bool"},
      {R"({"title": 5})",
       "json: cannot unmarshal number into Go struct field Rec.Title of type string"},
      {R"({"Title": {}})",
       "json: cannot unmarshal object into Go struct field Rec.Title of type string"},
      {R"({"Inner": {"Count": "x"}})",
       "json: cannot unmarshal string into Go struct field Item.Inner.Count of type int32"},
      {R"({"Inner": []})",
       "json: cannot unmarshal array into Go struct field Rec.Inner of type Item"},
      {R"({"Items": [{"Count": 1}, {"Count": true}]})",
       "json: cannot unmarshal bool into Go struct field Item.Items.Count of type int32"},
      {R"({"Items": [5]})",
       "json: cannot unmarshal number into Go struct field Rec.Items of type Item"},
      {R"({"Items": {}})",
       "json: cannot unmarshal object into Go struct field Rec.Items of type []Item"},
      {R"({"Tags": ["a", 1]})",
       "json: cannot unmarshal number into Go struct field Rec.Tags of type string"},
      {R"({"Labels": {"a": 1}})",
       "json: cannot unmarshal number into Go struct field Rec.Labels of type string"},
      {R"({"Labels": []})",
       "json: cannot unmarshal array into Go struct field Rec.Labels of type map[string]string"},
      {R"({"Maybe": "x"})",
       "json: cannot unmarshal string into Go struct field Rec.Maybe of type Item"},
      {"[]", "json: cannot unmarshal array into Go value of type Rec"},
      {"5", "json: cannot unmarshal number into Go value of type Rec"},
  };
  for (const Case& c : cases) {
    Rec got;
    EXPECT_EQ(json_decode::DecodeText(c.text, got).text(), c.want) << c.text;
  }
}

TEST(JsonDecodeTest, InvalidTextIsAnErrorValue) {
  struct Case {
    std::string text;
    // Only the start is compared; what follows the position is left open.
    std::string want_prefix;
  };
  // Text that stops too early, even inside a word like nul, is reported as ended. Other syntax
  // errors give a position counted from 1: in {} x the stray x is column 4. 1e999 is well formed
  // but too large for a double, so it has no position.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"Title": "abc)", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {"{} x", "invalid JSON at line 1, column 4: "},
      {R"({"Title" 1})", "invalid JSON at line 1, column 10: "},
      {"{\"Title\": \"hunter2\x01\"}", "invalid JSON at line 1, column 19: "},
      {"{\"Title\": \"hunter2\xff\"}", "invalid JSON at line 1, column 19: "},
      {R"({"Real": 1e999})", "invalid JSON: number overflow"},
  };
  for (const Case& c : cases) {
    Rec got;
    // A value set beforehand shows that the failed parse did not touch the object.
    got.Title = "kept";
    base::Error err = json_decode::DecodeText(c.text, got);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.text().substr(0, c.want_prefix.size()), c.want_prefix) << err.text();
    // The token being read can be part of a secret; errors end up in logs.
    EXPECT_EQ(err.text().find("hunter2"), std::string::npos) << err.text();
    EXPECT_EQ(got.Title, "kept");
  }
}

TEST(JsonDecodeTest, NullLeavesValuesButEmptiesListsAndMaps) {
  Rec r;
  // Everything starts with a visible value, so that both keeping and clearing can be told from the
  // defaults.
  r.Title = "kept";
  r.Small = 4;
  r.Inner = {"in", 1};
  r.Tags = {"old"};
  r.Labels = {{"a", "b"}};
  // This Item is all defaults but present, so the check below sees whether the optional itself was
  // emptied.
  r.Maybe = Item{};
  // The new list has one element without a name. If the decoder reused the old first element, the
  // result would be {"old", 3} instead of {"", 3}.
  r.Items = {{"old", 1}, {"older", 2}};
  ASSERT_FALSE(json_decode::DecodeText(
      R"({"Title": null, "Small": null, "Inner": null, "Tags": null, "Labels": null,
          "Maybe": null, "Items": [{"Count": 3}]})",
      r));
  EXPECT_EQ(r.Title, "kept");
  EXPECT_EQ(r.Small, 4);
  EXPECT_EQ(r.Inner, (Item{"in", 1}));
  EXPECT_TRUE(r.Tags.empty());
  EXPECT_TRUE(r.Labels.empty());
  EXPECT_FALSE(r.Maybe.has_value());
  // A list is replaced whole, never merged with what it held.
  EXPECT_EQ(r.Items, (std::vector<Item>{{"", 3}}));
}

// Two members whose keys, Key and KEY, differ only in letter case.
struct Twins {
  int A = 0;
  int B = 0;
};

const json_decode::Fields<Twins>& JsonFields(const Twins*) {
  static const auto fields =
      json_decode::Fields<Twins>("Twins").Field("Key", &Twins::A).Field("KEY", &Twins::B);
  return fields;
}

TEST(JsonDecodeTest, FieldsSharingAFoldingGetTheirExactKeysAndTheFirstTakesOthers) {
  Twins t;
  // The text gives the keys in the opposite order to the table, so a match by position would swap
  // the values.
  ASSERT_FALSE(json_decode::DecodeText(R"({"KEY": 2, "Key": 1})", t));
  EXPECT_EQ(t.A, 1);
  EXPECT_EQ(t.B, 2);
  Twins u;
  // "key" is neither field's exact key, so it goes to A, whose field was added first, and B keeps
  // its default.
  ASSERT_FALSE(json_decode::DecodeText(R"({"key": 3})", u));
  EXPECT_EQ(u.A, 3);
  EXPECT_EQ(u.B, 0);
}

TEST(JsonDecodeTest, DecodesListsAndValuesAtTopLevel) {
  std::vector<Item> items;
  ASSERT_FALSE(json_decode::DecodeText(R"([{"name": "a"}, {"Count": 2}])", items));
  EXPECT_EQ(items, (std::vector<Item>{{"a", 0}, {"", 2}}));
  // With the list at the top there is no outer field to name, so the path is just Item.Count.
  EXPECT_EQ(json_decode::DecodeText(R"([{"Count": "2"}])", items).text(),
            "json: cannot unmarshal string into Go struct field Item.Count of type int32");
  std::int32_t n = 0;
  // A bare value belongs to no field, so the message speaks of a Go value instead.
  EXPECT_EQ(json_decode::DecodeText("1.5", n).text(),
            "json: cannot unmarshal number 1.5 into Go value of type int32");
}

TEST(JsonDecodeTest, PickKeyPrefersTheExactKeyThenTheLastFoldedOne) {
  // Last means the order in which the object keeps its keys, not that of the text: MSG is written
  // after msg, yet Msg picks msg, because capitals sort first. dAtA has three candidates and picks
  // data for the same reason.
  const auto doc = json_decode::Json::parse(R"({"DATA":1,"Data":2,"data":3,"msg":4,"MSG":5})");
  struct Case {
    std::string_view name;
    std::optional<std::string> want;
  };
  const Case cases[] = {{"data", "data"}, {"Msg", "msg"}, {"dAtA", "data"}, {"none", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(json_decode::PickKey(doc, c.name), c.want) << c.name;
  // A value that is not an object has no keys, so the answer is empty rather than an error.
  EXPECT_EQ(json_decode::PickKey(json_decode::Json::array(), "data"), std::nullopt);
}

}  // namespace
