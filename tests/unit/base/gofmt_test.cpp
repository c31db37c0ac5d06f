/*
 * Checks a formatter that takes Go's verbs and must give Go's text for numbers, containers,
 * structs and errors. Page shows how a type joins in: the formatter finds go_text for its value
 * and go_type_name for its %T through the argument's namespace. Each table row compares one
 * rendered string with the expected text.
 */
#include "base/gofmt.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Page {
  int Start = 0;
  int Limit = 0;
};
// Plus is set for %+v and adds the field names: {0, 10} gives {Start:0 Limit:10}, while plain %v
// gives only the values.
void go_text(std::string& out, const Page& p, bool plus) {
  gofmt::StructWriter(out, plus).Field("Start", p.Start).Field("Limit", p.Limit).Done();
}
std::string go_type_name(const Page&) { return "timeline.Page"; }

TEST(GofmtTest, VerbsRenderLikeGo) {
  std::map<std::string, std::string> m{{"c", "d"}, {"a", "b"}};
  // A hash map has no fixed order, so the expected b before z holds only if the formatter sorts
  // the keys.
  std::unordered_map<std::string, bool> um{{"z", true}, {"b", false}};
  std::vector<int> ints{1, 2};
  base::Error err = base::Error::New("boom");
  base::Error none;
  struct Case {
    std::string got;
    std::string want;
  };
  // A wrong verb, a missing argument or one too many does not throw but leaves a marker in the
  // text. A precision on %s counts characters, not bytes: %.2s keeps three bytes when the first
  // character takes two.
  const Case cases[] = {
      {gofmt::Sprintf("a %s b", "x"), "a x b"},
      {gofmt::Sprintf("%d|%d|%d", 5, -7L, 3000000000ULL), "5|-7|3000000000"},
      {gofmt::Sprintf("%t %t", true, false), "true false"},
      {gofmt::Sprintf("%v", m), "map[a:b c:d]"},
      {gofmt::Sprintf("%v", um), "map[b:false z:true]"},
      {gofmt::Sprintf("%v %d", ints, ints), "[1 2] [1 2]"},
      {gofmt::Sprintf("%v", Page{1, 10}), "{1 10}"},
      {gofmt::Sprintf("%+v", Page{0, 10}), "{Start:0 Limit:10}"},
      // Go's int64 is std::int64_t, which is `long` on 64-bit hubs and `long long` on 32-bit
      // ones; a plain `long` is 32 bits there and names itself so.
      {gofmt::Sprintf("%T %T %T %T %T", 1, std::int64_t{2}, 3LL, std::string("s"), m),
       "int int64 int64 string map[string]string"},
      {gofmt::Sprintf("%T", Page{}), "timeline.Page"},
      {gofmt::Sprintf("%.3s|%.100s", "abcdef", "ab"), "abc|ab"},
      {gofmt::Sprintf("%.2s", "\xc3\xa9t\xc3\xa9"), "\xc3\xa9t"},
      {gofmt::Sprintf("e: %v / %w / %s", err, err, err), "e: boom / boom / boom"},
      {gofmt::Sprintf("%v", none), "<nil>"},
      {gofmt::Sprintf("100%%"), "100%"},
      {gofmt::Sprintf("%d", "x"), "%!d(string=x)"},
      {gofmt::Sprintf("%s", 5), "%!s(int=5)"},
      {gofmt::Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {gofmt::Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {gofmt::Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {gofmt::Sprintf("%.1f %.1f", 21.5, 30.0), "21.5 30.0"},
      {gofmt::Sprintf("%5d|%-3s|%03d", 42, "a", 7), "   42|a  |007"},
      {gofmt::Sprintf("%x", 255), "ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GofmtTest, FloatsUseShortestDigitsAndGoExponentRule) {
  // The exponent form starts below 1e-4 and at 1e6: 0.0001 and 100000 stay plain, while 0.00001
  // and 1e6 do not.
  const std::pair<double, std::string> cases[] = {
      {21.5, "21.5"},       {30.0, "30"},       {0.1, "0.1"},
      {100000.0, "100000"}, {1e6, "1e+06"},     {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},   {0.00001, "1e-05"}, {-2.25, "-2.25"},
      {0.0, "0"},           {1e21, "1e+21"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(gofmt::Sprintf("%v", v), want) << v;
  // A float needs its own shortest digits; widened to double first, it would print as
  // 0.10000000149011612.
  EXPECT_EQ(gofmt::Sprintf("%v", 0.1f), "0.1");
}

}  // namespace
