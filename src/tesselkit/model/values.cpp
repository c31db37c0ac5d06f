/*
 * Gives the values without a record table (untyped JSON, raw JSON text and timestamps) the forms
 * that the record templates need: printed text, type name and JSON. Untyped values have their
 * numbers turned into doubles once, when an `Any` is built, and the printers and writers then walk
 * the stored tree. Timestamps are held as UTC seconds, nanoseconds and a zone offset; the parser
 * subtracts the offset and both text forms add it back. The JSON codec at the end passes timestamp
 * strings to that same parser.
 */
#include "tesselkit/model/values.hpp"

#include <chrono>
#include <cstdio>

#include "base/gofmt.hpp"

namespace tesselkit::model {
namespace {

// Rebuilds the tree with each integer as a double, so integers beyond 2^53 may lose their last
// digits. Floats, strings, booleans and null are copied as they are. Recurses once per nesting
// level.
Json AsUntyped(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return Json(v.get<double>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& e : v) out.push_back(AsUntyped(e));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [k, e] : v.items()) out[k] = AsUntyped(e);
      return out;
    }
    default:
      return v;
  }
}

// Writes strings without quotes or escapes, so the result is for reading and can't be parsed back:
// {"b":["x",true],"a":null} becomes map[a:<nil> b:[x true]]. `plus` is only handed down and
// changes nothing here.
void AppendJsonText(std::string& out, const Json& v, bool plus) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "<nil>";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendJsonText(out, e, plus);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // nlohmann keeps object keys sorted bytewise, the order Go prints map keys in.
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendJsonText(out, e, plus);
      }
      out += ']';
      return;
    }
    default:
      if (v.is_number()) {
        gofmt::AppendFloat(out, v.get<double>());
        return;
      }
      out += "<nil>";
  }
}

// Keys arrive sorted from `Json` and are inserted in that order, so the ordered copy is sorted
// too. Integers keep their signed or unsigned 64-bit type, which matters for raw text that never
// went through `AsUntyped`.
OrderedJson ToOrdered(const Json& v) {
  switch (v.type()) {
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const Json& e : v) out.push_back(ToOrdered(e));
      return out;
    }
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      for (const auto& [k, e] : v.items()) out[k] = ToOrdered(e);
      return out;
    }
    case Json::value_t::number_float:
      return OrderedJson(v.get<double>());
    case Json::value_t::number_integer:
      return OrderedJson(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return OrderedJson(v.get<std::uint64_t>());
    case Json::value_t::string:
      return OrderedJson(v.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return OrderedJson(v.get<bool>());
    default:
      return OrderedJson();
  }
}

// Only quoted in the error message; the parser itself works by character position.
constexpr std::string_view kRfc3339Layout = "2006-01-02T15:04:05Z07:00";

// Reads exactly `n` digits, without sign or space. The bounds check comes first, so callers may
// pass a position past the end; `out` changes only on success.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

base::Error TimeError(std::string_view text, std::string_view what) {
  return base::Errorf("parsing time %q: %s", text, what);
}

// Rounds down where C++ division rounds toward zero. One second before the epoch, -1 / 86400 has
// to give day -1, leaving 86399 seconds (23:59:59); day 0 would leave a negative time of day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Needs `v` in 0 to 99, since each half is written as a single digit.
void AppendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// The civil fields of `t` in its own zone offset.
struct Civil {
  int year, month, day, hour, minute, second;
};

Civil ToCivil(const Timestamp& t) {
  const std::int64_t local = t.UnixSeconds + t.OffsetSeconds;
  const std::int64_t days = FloorDiv(local, 86400);
  const std::int64_t secs = local - days * 86400;
  const std::chrono::year_month_day ymd{
      std::chrono::sys_days{std::chrono::days{static_cast<std::int32_t>(days)}}};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())),
               static_cast<int>(secs / 3600),
               static_cast<int>(secs / 60 % 60),
               static_cast<int>(secs % 60)};
}

void AppendDateTime(std::string& out, const Timestamp& t, char sep) {
  const Civil c = ToCivil(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", c.year, c.month, c.day, sep,
                c.hour, c.minute, c.second);
  out += buf;
  // The value is padded to nine digits and then loses its trailing zeros: 120000000 gives ".12". A
  // nonzero value guarantees that the trimming stops at a digit.
  if (t.Nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.Nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
}

// Writes whole minutes only: -19800 gives "-05:30", or "-0530" without the colon.
void AppendOffset(std::string& out, std::int32_t offset, bool colon) {
  out += offset < 0 ? '-' : '+';
  const int abs = offset < 0 ? -offset : offset;
  AppendTwo(out, abs / 3600);
  if (colon) out += ':';
  AppendTwo(out, abs / 60 % 60);
}

}  // namespace

Any::Any(Json value) : v_(AsUntyped(value)) {}

// Checks the shape first, then fraction and zone, and the ranges last, so a text with both a bad
// month and no zone reports the zone. Only capital 'T' and 'Z' are accepted.
base::Result<Timestamp> ParseRfc3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const bool shape =
      Digits(s, 0, 4, year) && s.size() > 4 && s[4] == '-' && Digits(s, 5, 2, month) &&
      s.size() > 7 && s[7] == '-' && Digits(s, 8, 2, day) && s.size() > 10 && s[10] == 'T' &&
      Digits(s, 11, 2, hour) && s.size() > 13 && s[13] == ':' && Digits(s, 14, 2, minute) &&
      s.size() > 16 && s[16] == ':' && Digits(s, 17, 2, second);
  if (!shape) {
    return base::Errorf("parsing time %q as %q: cannot parse %q as RFC 3339", s, kRfc3339Layout, s);
  }
  // The shape check has proved that the 19 characters up to the seconds are there.
  std::size_t i = 19;
  std::int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t n = 0;
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Stopping at nine digits keeps the value below 10^9, within 32 bits.
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    // Digits past nanoseconds are read and dropped, as the hub's other software does.
    if (n == 0) return TimeError(s, "invalid fraction of a second");
    // Scales a short fraction up to nanoseconds: ".5" has n = 1 and becomes 500000000.
    for (; n < 9; ++n) nanos *= 10;  // n > 9 leaves the value as it is
  }
  std::int32_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, i + 1, 2, oh) || s.size() <= i + 3 || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, om)) {
      return TimeError(s, "invalid time zone offset");
    }
    if (oh > 23 || om > 59) return TimeError(s, "time zone offset out of range");
    // The sign must be read before `i` moves past the six characters of the offset.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return TimeError(s, "missing time zone");
  }
  if (i != s.size()) return TimeError(s, "extra text after the time zone");
  if (month < 1 || month > 12) return TimeError(s, "month out of range");
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
  if (!ymd.ok()) return TimeError(s, "day out of range");
  if (hour > 23) return TimeError(s, "hour out of range");
  if (minute > 59) return TimeError(s, "minute out of range");
  // A leap second written as 60 is refused.
  if (second > 59) return TimeError(s, "second out of range");
  const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  Timestamp t;
  // Local time minus offset is UTC: 2024-03-01T01:30:00+02:00 is day 19783 plus 5400 - 7200
  // seconds, thus 23:30 on 29 February.
  t.UnixSeconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.Nanos = nanos;
  t.OffsetSeconds = offset;
  return t;
}

std::string FormatRfc3339(const Timestamp& t) {
  std::string out;
  AppendDateTime(out, t, 'T');
  // "+00:00" and "-00:00" also parse to offset 0, so they are written back as 'Z'.
  if (t.OffsetSeconds == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, t.OffsetSeconds, true);
  }
  return out;
}

void go_text(std::string& out, const Any& v, bool plus) { AppendJsonText(out, v.json(), plus); }

std::string go_type_name(const Any& v) {
  switch (v.json().type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "[]interface {}";
    case Json::value_t::object:
      return "map[string]interface {}";
    default:
      return "float64";
  }
}

// Prints the bytes as decimal numbers: the text {} gives [123 125]. The unsigned loop variable
// keeps bytes above 127 from printing as negative.
void go_text(std::string& out, const RawJson& v, bool) {
  out += '[';
  bool first = true;
  for (unsigned char c : v.Text) {
    if (!first) out += ' ';
    first = false;
    out += std::to_string(c);
  }
  out += ']';
}

std::string go_type_name(const RawJson&) { return "json.RawMessage"; }

// Go's time.Time String form: 2006-01-02 15:04:05.999999999 -0700 MST, where a zone without a
// name prints its offset again.
void go_text(std::string& out, const Timestamp& t, bool) {
  AppendDateTime(out, t, ' ');
  out += ' ';
  AppendOffset(out, t.OffsetSeconds, false);
  out += ' ';
  if (t.OffsetSeconds == 0) {
    out += "UTC";
  } else {
    AppendOffset(out, t.OffsetSeconds, false);
  }
}

std::string go_type_name(const Timestamp&) { return "time.Time"; }

OrderedJson ToJsonValue(const Any& v) { return ToOrdered(v.json()); }

OrderedJson ToJsonValue(const Timestamp& v) { return OrderedJson(FormatRfc3339(v)); }

// Parses the text again, so white space and the received key order are not kept. Empty text and
// text that does not parse both become null, without an error.
OrderedJson ToJsonValue(const RawJson& v) {
  if (v.Text.empty()) return OrderedJson();
  base::Result<Json> parsed = json_decode::Parse(v.Text);
  return parsed ? ToOrdered(*parsed) : OrderedJson();
}

}  // namespace tesselkit::model

namespace json_decode {

base::Error Codec<tesselkit::model::Timestamp>::Decode(Context&, const Json& v,
                                                       tesselkit::model::Timestamp& out) {
  // Null succeeds and leaves `out` as it was; the failing paths don't touch it either.
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Error::New("Time.UnmarshalJSON: input is not a JSON string");
  auto parsed = tesselkit::model::ParseRfc3339(v.get_ref<const std::string&>());
  if (!parsed) return parsed.error();
  out = *parsed;
  return {};
}

}  // namespace json_decode
