#include "korakit/value_text.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace korakit {
namespace {

using StrMap = std::map<std::string, std::string>;

// The short text stops laying out a map once it has more than it shows: it must still be the
// full text's first 32 bytes, wherever the cut falls.
TEST(ValueTextTest, ShortTextIsTheFullTextCutTo32Bytes) {
  struct Case {
    const char* name;
    Value value;
    std::string want;
  };
  const Case cases[] = {
      {"empty map", StrMap{}, "map[]"},
      {"one pair", StrMap{{"a", "b"}}, "map[a:b]"},
      {"exactly 32 bytes", StrMap{{"k", std::string(25, 'x')}},
       "map[k:" + std::string(25, 'x') + "]"},
      {"33 bytes: the bracket is cut", StrMap{{"k", std::string(26, 'x')}},
       "map[k:" + std::string(26, 'x') + "..."},
      {"cut inside a later pair",
       StrMap{{"DeviceName", "Smoke 1"}, {"EventName", "smoke_detected"}, {"RoomName", "Kitchen"}},
       "map[DeviceName:Smoke 1 EventName..."},
      {"cut after a pair's last byte", StrMap{{"aaaaaaaaaa", "bbbbbbbbbbbbbbbbb"}, {"c", "d"}},
       "map[aaaaaaaaaa:bbbbbbbbbbbbbbbbb..."},
      {"cut inside a two-byte letter", StrMap{{"k", std::string(25, 'x') + "\xc3\xb8"}},
       "map[k:" + std::string(25, 'x') + "\xc3..."},
      {"a long string", std::string(40, 's'), std::string(32, 's') + "..."},
      {"a number", std::int64_t{42}, "42"},
      {"nothing", std::monostate{}, "<nil>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShortValueText(c.value), c.want) << c.name;
    std::string full = ValueText(c.value);
    if (full.size() > 32) full = full.substr(0, 32) + "...";
    EXPECT_EQ(ShortValueText(c.value), full) << c.name;
  }
}

}  // namespace
}  // namespace korakit
