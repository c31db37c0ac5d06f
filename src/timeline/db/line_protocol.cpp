#include "timeline/db/line_protocol.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/gofmt.hpp"

namespace timeline::db {
namespace {

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// Whether `c` is one of the few characters of `set`.
bool OneOf(char c, std::string_view set) {
  for (char s : set) {
    if (s == c) return true;
  }
  return false;
}

// The characters that end a plain run in a place: its delimiters, the backslash and the line
// breaks. A table, since every stored event passes here a few dozen times.
struct Stops {
  bool at[256] = {};
  constexpr explicit Stops(std::string_view special) {
    for (char c : special) at[static_cast<unsigned char>(c)] = true;
    at[static_cast<unsigned char>('\\')] = true;
    at[static_cast<unsigned char>('\n')] = true;
    at[static_cast<unsigned char>('\r')] = true;
  }
};

// Escapes `text` where `special` lists the delimiters of this place (space among them) and
// `stops` is their table. `unescaped` lists the characters before which the server drops a
// backslash when it reads this place back: the delimiters, and in the measurement and field
// keys also '"' and '='. Plain runs are copied whole.
void AppendEscaped(std::string& out, std::string_view text, const Stops& stops,
                   std::string_view special, std::string_view unescaped) {
  auto drops_backslash = [&](char c) { return IsLineBreak(c) || OneOf(c, unescaped); };
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!stops.at[static_cast<unsigned char>(c)]) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    if (c == '\\') {
      // The server would take this backslash for an escape of what follows it.
      bool before_delimiter = i + 1 == text.size() || drops_backslash(text[i + 1]);
      out += before_delimiter ? '/' : '\\';
      continue;
    }
    const char shown = IsLineBreak(c) ? ' ' : c;
    if (OneOf(shown, special)) out += '\\';
    out += shown;
  }
  out.append(text.substr(plain));
}

constexpr std::string_view kKeySpecial = ", =";
constexpr std::string_view kMeasurementSpecial = ", ";
constexpr Stops kKeyStops{kKeySpecial};
constexpr Stops kMeasurementStops{kMeasurementSpecial};
// The server unescapes tags by their own delimiters only, but the measurement and field keys
// by every character of its escape table.
constexpr std::string_view kServerEscapes = ", =\"";

void AppendStringField(std::string& out, std::string_view s) {
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' && s[i] != '"') continue;
    out.append(s.substr(plain, i - plain));
    out += '\\';
    plain = i;  // the character itself goes with the next run
  }
  out.append(s.substr(plain));
  out += '"';
}

base::Error AppendFieldValue(std::string& out, const FieldValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    AppendStringField(out, *s);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    out += std::to_string(*i);
    out += 'i';
  } else if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) return base::Error::New("line protocol: field value is not finite");
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    out.append(buf, r.ptr);
  } else {
    out += std::get<bool>(v) ? "true" : "false";
  }
  return {};
}

// Nanoseconds per unit of the precision, or 0 when the precision is unknown.
std::int64_t UnitOf(std::string_view precision) {
  if (precision.empty() || precision == "ns" || precision == "n") return 1;
  if (precision == "u" || precision == "us") return 1'000;
  if (precision == "ms") return 1'000'000;
  if (precision == "s") return 1'000'000'000;
  if (precision == "m") return 60'000'000'000;
  if (precision == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

base::Error AppendLine(std::string& out, const Point& point, std::string_view precision) {
  const std::string& m = point.measurement;
  if (m.empty() || m.front() == '#' || m.front() == '\t' || m.front() == '\0') {
    return base::Error::New(
        gofmt::Sprintf("line protocol: invalid measurement %q", point.measurement));
  }
  if (point.fields.empty()) return base::Error::New("line protocol: point has no fields");
  std::int64_t unit = UnitOf(precision);
  if (unit == 0) {
    return base::Error::New(gofmt::Sprintf("line protocol: unknown precision %q", precision));
  }

  // Written straight into `out`; a point that cannot be written leaves it as it was.
  const std::size_t start = out.size();
  auto fail = [&](base::Error err) {
    out.resize(start);
    return err;
  };
  std::string& line = out;
  AppendEscaped(line, point.measurement, kMeasurementStops, kMeasurementSpecial, kServerEscapes);
  for (const auto& [key, value] : point.tags) {
    if (value.empty()) continue;
    if (key.empty()) return fail(base::Error::New("line protocol: empty tag key"));
    line += ',';
    AppendEscaped(line, key, kKeyStops, kKeySpecial, kKeySpecial);
    line += '=';
    AppendEscaped(line, value, kKeyStops, kKeySpecial, kKeySpecial);
  }
  char sep = ' ';
  for (const auto& [key, value] : point.fields) {
    if (key.empty()) return fail(base::Error::New("line protocol: empty field key"));
    line += sep;
    sep = ',';
    AppendEscaped(line, key, kKeyStops, kKeySpecial, kServerEscapes);
    line += '=';
    if (base::Error err = AppendFieldValue(line, value)) return fail(std::move(err));
  }
  line += ' ';
  // Floor division keeps times before 1970 in the unit that contains them.
  std::int64_t ns = point.time.time_since_epoch().count();
  std::int64_t t = ns / unit;
  if (ns % unit != 0 && ns < 0) --t;
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, t);
  line.append(digits, written.ptr);
  line += '\n';
  return {};
}

}  // namespace timeline::db
