/*
 * Checks the text that LineFormatter makes of an Entry: local time, level text, message, then
 * fields as key=value and a newline. The entries use one fixed local time, so the expected strings
 * hold in whatever time zone the tests run. Further tests cover the level table, changed settings,
 * and a timestamp laid out beforehand and passed in.
 */
#include "logging/line_formatter.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace logging {
namespace {

using namespace std::chrono_literals;

// 5 January, 09:07:03 local time, plus a fraction that must not show.
std::chrono::system_clock::time_point FixedLocalTime() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 9;
  tm.tm_min = 7;
  tm.tm_sec = 3;
  // Leaves it to mktime to find out whether daylight saving applies, so the hour stays 9 in the
  // local zone.
  tm.tm_isdst = -1;
  // Close to the next second on purpose: a formatter that rounded would show 09:07:04.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + 987ms;
}

TEST(PellinFormatterTest, LineLayout) {
  struct Case {
    const char* name;
    Level level;
    std::string message;
    std::vector<Field> fields;
    std::string want;
  };
  // Messages and field values go out as they are, without quotes, trimming or escapes. An empty
  // message still leaves the space after the level.
  const Case cases[] = {
      {"plain", Level::kInfo, "Amber-Kite started!", {}, "01-05 09:07:03 I Amber-Kite started!\n"},
      {"one field",
       Level::kError,
       "message",
       {{"error", "cause"}},
       "01-05 09:07:03 E message error=cause\n"},
      {"two fields",
       Level::kWarning,
       "m",
       {F("a", 1), F("b", "two words")},
       "01-05 09:07:03 W m a=1 b=two words\n"},
      {"message kept as given",
       Level::kDebug,
       "  first\nsecond\r\n\tthird  ",
       {},
       "01-05 09:07:03 D   first\nsecond\r\n\tthird  \n"},
      {"empty message", Level::kTrace, "", {}, "01-05 09:07:03 T \n"},
  };
  LineFormatter f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.Format(Entry{FixedLocalTime(), c.level, c.message, c.fields}), c.want);
  }
}

TEST(PellinFormatterTest, LevelTexts) {
  struct Case {
    int level;
    const char* want;
  };
  // Entry 7 is the last one of the default table. Numbers past it, 8 as well as 1000, fall back to
  // "D".
  const Case cases[] = {{0, "PANIC"}, {1, "FATAL"}, {2, "E"}, {3, "W"}, {4, "I"},   {5, "D"},
                        {6, "T"},     {7, "?"},     {8, "D"}, {9, "D"}, {1000, "D"}};
  LineFormatter f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(f.Format(Entry{FixedLocalTime(), static_cast<Level>(c.level), "x", {}}),
              std::string("01-05 09:07:03 ") + c.want + " x\n");
  }
}

TEST(PellinFormatterTest, SettingsAreUsed) {
  LineFormatter f;
  f.TimestampFormat = "%H:%M";
  // Three texts cover levels 0 to 2. kError is 2 and gets "e", while kWarning is 3, past the end,
  // and falls back to "D".
  f.LevelDesc = {"p", "f", "e"};
  EXPECT_EQ(f.Format(Entry{FixedLocalTime(), Level::kError, "x", {}}), "09:07 e x\n");
  EXPECT_EQ(f.Format(Entry{FixedLocalTime(), Level::kWarning, "x", {}}), "09:07 D x\n");
}

// The log file lays out each second's timestamp once and reuses it for the second's lines.
TEST(PellinFormatterTest, ATimestampStandsForItsWholeSecond) {
  const LineFormatter f;
  const auto t = FixedLocalTime();
  // Drops the 987 ms, so the checks below cover the second's start, a point inside it, its last
  // millisecond and the start of the next.
  const auto second = std::chrono::floor<std::chrono::seconds>(t);
  EXPECT_EQ(f.Timestamp(t), "01-05 09:07:03");
  EXPECT_EQ(f.Timestamp(second), f.Timestamp(t));
  EXPECT_EQ(f.Timestamp(second + 999ms), f.Timestamp(t));
  EXPECT_EQ(f.Timestamp(second + 1s), "01-05 09:07:04");
  const Entry e{t, Level::kInfo, "m", {{"k", "v"}}};
  // The overload that takes a finished timestamp must give the same line as the one that lays it
  // out itself.
  EXPECT_EQ(f.Format(e, f.Timestamp(second)), f.Format(e));
}

}  // namespace
}  // namespace logging
