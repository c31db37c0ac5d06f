/*
 * Renders a time point as ISO 8601 style text. The offset is added first and the shifted time is
 * then split into calendar fields, so the date rolls over with the zone. Usual values are written
 * digit by digit into a fixed buffer, rare ones through printf, and both paths must yield the same
 * layout.
 */
#include "korakit/creation_time.hpp"

#include <cstdio>
#include <ctime>

namespace korakit {

namespace {

// Two digits of 0..99 at `p`.
void Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::string FormatCreationTime(std::chrono::system_clock::time_point t,
                               std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  // Truncation toward the past, so times before the epoch keep a positive millisecond part.
  auto ms_tp = floor<milliseconds>(t) + utc_offset;
  // Flooring keeps the time of day non-negative: one millisecond before the epoch at offset 0 is
  // 1969-12-31 with 23:59:59.999 left over.
  auto day = floor<days>(ms_tp);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> hms{ms_tp - day};
  const int year = static_cast<int>(ymd.year());
  const long off = static_cast<long>(utc_offset.count());
  const long off_abs = off < 0 ? -off : off;

  // Every report carries one of these: laid out by hand, not through printf. Years of four
  // digits and offsets below 100 hours are all a clock gives; anything else goes the long way.
  if (year < 0 || year > 9999 || off_abs / 3600 > 99) {
    char buf[64];
    int n = std::snprintf(
        buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", year, static_cast<unsigned>(ymd.month()),
        static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
        static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    std::string out(buf, static_cast<std::size_t>(n));
    if (const int ms = static_cast<int>(hms.subseconds().count()); ms != 0) {
      std::snprintf(buf, sizeof buf, ".%03d", ms);
      std::string frac(buf);
      while (frac.back() == '0') frac.pop_back();
      out += frac;
    }
    if (off == 0) {
      out += 'Z';
    } else {
      std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', off_abs / 3600,
                    off_abs / 60 % 60);
      out += buf;
    }
    return out;
  }

  // The zeros are overwritten in place while the separators stay. The longest result is 19 + 4 + 6
  // = 29 characters, within the 32.
  char buf[32] = "0000-00-00T00:00:00";
  Put2(buf, static_cast<unsigned>(year / 100));
  Put2(buf + 2, static_cast<unsigned>(year % 100));
  Put2(buf + 5, static_cast<unsigned>(ymd.month()));
  Put2(buf + 8, static_cast<unsigned>(ymd.day()));
  Put2(buf + 11, static_cast<unsigned>(hms.hours().count()));
  Put2(buf + 14, static_cast<unsigned>(hms.minutes().count()));
  Put2(buf + 17, static_cast<unsigned>(hms.seconds().count()));
  std::size_t n = 19;
  // 120 ms is written as `.120` and trimmed to `.12`; a non-zero value guarantees a digit that
  // stops the trimming before the dot.
  if (const auto ms = static_cast<unsigned>(hms.subseconds().count()); ms != 0) {
    buf[n++] = '.';
    buf[n++] = static_cast<char>('0' + ms / 100);
    buf[n++] = static_cast<char>('0' + ms / 10 % 10);
    buf[n++] = static_cast<char>('0' + ms % 10);
    while (buf[n - 1] == '0') --n;
  }
  if (off == 0) {
    buf[n++] = 'Z';
  } else {
    buf[n++] = off < 0 ? '-' : '+';
    // An offset of -5400 s gives `-01:30`; the sign is already written, hence the absolute value.
    Put2(buf + n, static_cast<unsigned>(off_abs / 3600));
    buf[n + 2] = ':';
    Put2(buf + n + 3, static_cast<unsigned>(off_abs / 60 % 60));
    n += 5;
  }
  return std::string(buf, n);
}

std::string LocalCreationTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The offset is looked up for `t` itself, not for now, so daylight saving follows the moment
  // being formatted.
  localtime_r(&tt, &tm);
  return FormatCreationTime(t, std::chrono::seconds(tm.tm_gmtoff));
}

}  // namespace korakit
