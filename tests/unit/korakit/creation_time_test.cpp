/*
 * Checks creation times against fixed texts. The table test passes FormatCreationTime both the
 * instant and the offset, so the machine's zone plays no part; the zone test sets TZ and lets
 * LocalCreationTime find the offset. Both build their instants in UTC through At. TZ belongs to
 * the whole process, so the zone test restores the earlier setting at its end.
 */
#include "korakit/creation_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace korakit {
namespace {

using namespace std::chrono;

system_clock::time_point At(year_month_day day, hours h, minutes m, seconds s,
                            microseconds us = microseconds(0)) {
  return sys_days(day) + h + m + s + us;
}

TEST(CreationTimeTest, Format) {
  const auto day = 2024y / May / 1;
  struct Case {
    system_clock::time_point t;
    seconds offset;
    std::string want;
  };
  // The offset shifts the clock time in full, seconds included, while its label is cut to minutes:
  // 11:45:10 less 9h 59min 59s gives 01:45:11, labelled -09:59.
  const Case cases[] = {
      {At(day, 11h, 45min, 10s, 120ms), 2h, "2024-05-01T13:45:10.12+02:00"},
      {At(day, 11h, 45min, 10s), 0s, "2024-05-01T11:45:10Z"},
      {At(day, 11h, 45min, 10s, 5ms), 0s, "2024-05-01T11:45:10.005Z"},
      {At(day, 11h, 45min, 10s, 100ms), 0s, "2024-05-01T11:45:10.1Z"},
      {At(day, 11h, 45min, 10s, 999999us), 0s, "2024-05-01T11:45:10.999Z"},  // truncated
      {At(day, 11h, 45min, 10s, 999us), 0s, "2024-05-01T11:45:10Z"},         // below 1 ms
      {At(2024y / January / 1, 2h, 0min, 0s), -(5h + 30min), "2023-12-31T20:30:00-05:30"},
      {At(2024y / December / 31, 23h, 30min, 0s, 250ms), 45min, "2025-01-01T00:15:00.25+00:45"},
      {At(2024y / February / 28, 22h, 0min, 0s), 14h, "2024-02-29T12:00:00+14:00"},
      {At(1969y / December / 31, 23h, 59min, 59s, 500ms), 0s, "1969-12-31T23:59:59.5Z"},
      // An offset with seconds (old local mean times) shows its hours and minutes only.
      {At(day, 11h, 45min, 10s), 19min + 32s, "2024-05-01T12:04:42+00:19"},
      {At(day, 11h, 45min, 10s, 10ms), -(9h + 59min + 59s), "2024-05-01T01:45:11.01-09:59"},
      // The ends of what the clock holds.
      {At(1678y / January / 1, 0h, 0min, 0s), 0s, "1678-01-01T00:00:00Z"},
      {At(2262y / April / 11, 23h, 47min, 16s, 854ms), 0s, "2262-04-11T23:47:16.854Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatCreationTime(c.t, c.offset), c.want);
}

TEST(CreationTimeTest, UsesTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned; afterwards old is only
  // tested for null.
  std::string saved = old ? old : "";
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  // Under this rule summer time runs from the last Sunday of March to the last Sunday of October,
  // so May gets +02:00 and January +01:00.
  EXPECT_EQ(LocalCreationTime(At(2024y / May / 1, 11h, 45min, 10s, 120ms)),
            "2024-05-01T13:45:10.12+02:00");
  EXPECT_EQ(LocalCreationTime(At(2024y / January / 15, 8h, 0min, 0s)), "2024-01-15T09:00:00+01:00");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(LocalCreationTime(At(2024y / May / 1, 11h, 45min, 10s)), "2024-05-01T11:45:10Z");
  // An unset TZ and an empty one both leave saved empty, so old has to tell them apart.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace korakit
