#include "korakit/creation_time.hpp"

#include <cstdio>
#include <ctime>

namespace korakit {

std::string FormatCreationTime(std::chrono::system_clock::time_point t,
                               std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  // Truncation toward the past, so times before the epoch keep a positive millisecond part.
  auto ms_tp = floor<milliseconds>(t) + utc_offset;
  auto day = floor<days>(ms_tp);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> hms{ms_tp - day};

  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));

  int ms = static_cast<int>(hms.subseconds().count());
  if (ms != 0) {
    std::snprintf(buf, sizeof buf, ".%03d", ms);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }

  long off = static_cast<long>(utc_offset.count());
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

std::string LocalCreationTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return FormatCreationTime(t, std::chrono::seconds(tm.tm_gmtoff));
}

}  // namespace korakit
