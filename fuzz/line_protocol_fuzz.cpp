// The line-protocol encoder: whatever text a point carries, it is written as exactly one line
// that the server reads back as the same point, its names in the documented safe form, its
// string values exact. A point is refused only for a reason the encoder names.
//
// Input: sections split by 0x1E. The first is the measurement; each other starts with a kind
// letter and holds "key 0x1F value": 't' tag, 's' string field, 'i' integer field, 'f' float
// field (strtod text), 'b' bool field ("1" is true); 'p' gives the precision, 'T' the time in
// ns. Example: "alarm\x1Etevent_id\x1F12\x1Esvalue\x1Fsmoke\x1ET1700000000000000000".

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "line_protocol_reader.hpp"
#include "timeline/db/line_protocol.hpp"

namespace {

using timeline::db::Point;

void Require(bool ok, const char* what) { fuzz_support::Require(ok, "line_protocol_fuzz", what); }

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The safe form of a name: line breaks become spaces, and a backslash the server would read as
// an escape (before a byte of `codes` or a line break, or at the end) becomes a slash.
std::string SafeForm(std::string_view text, std::string_view codes) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      const bool last = i + 1 == text.size();
      const char next = last ? '\0' : text[i + 1];
      const bool eaten =
          last || next == '\n' || next == '\r' || codes.find(next) != std::string_view::npos;
      out += eaten ? '/' : '\\';
    } else {
      out += (c == '\n' || c == '\r') ? ' ' : c;
    }
  }
  return out;
}

constexpr std::string_view kTagCodes = ", =";
constexpr std::string_view kFullCodes = ", =\"";

std::int64_t UnitOf(std::string_view p) {
  if (p.empty() || p == "ns" || p == "n") return 1;
  if (p == "u" || p == "us") return 1'000;
  if (p == "ms") return 1'000'000;
  if (p == "s") return 1'000'000'000;
  if (p == "m") return 60'000'000'000;
  if (p == "h") return 3'600'000'000'000;
  return 0;
}

bool SameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> sections = Split(input, '\x1e');

  Point point;
  point.measurement = std::string(sections[0]);
  std::string precision = "ns";
  std::int64_t ns = 0;
  for (std::size_t i = 1; i < sections.size(); ++i) {
    const std::string_view s = sections[i];
    if (s.empty()) continue;
    const std::string_view body = s.substr(1);
    const std::size_t cut = body.find('\x1f');
    const std::string key(body.substr(0, cut));
    const std::string value(cut == std::string_view::npos ? "" : body.substr(cut + 1));
    switch (s[0]) {
      case 't':
        point.tags[key] = value;
        break;
      case 's':
        point.fields[key] = value;
        break;
      case 'i': {
        std::int64_t n = 0;
        if (std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc())
          point.fields[key] = n;
        break;
      }
      case 'f':
        point.fields[key] = std::strtod(value.c_str(), nullptr);
        break;
      case 'b':
        point.fields[key] = value == "1";
        break;
      case 'p':
        precision = std::string(body);
        break;
      case 'T': {
        const std::string t(body);
        std::from_chars(t.data(), t.data() + t.size(), ns);
        break;
      }
      default:
        break;
    }
  }
  point.time = timeline::db::Time(std::chrono::nanoseconds(ns));

  std::string out = "before\n";
  const base::Error err = timeline::db::AppendLine(out, point, precision);

  if (err) {
    Require(out == "before\n", "a refused point left text behind");
    // Refused only for a reason the encoder documents.
    const std::string& m = point.measurement;
    bool reason = m.empty() || m.front() == '#' || m.front() == '\t' || m.front() == '\0' ||
                  point.fields.empty() || UnitOf(precision) == 0;
    for (const auto& [k, v] : point.tags) reason = reason || (k.empty() && !v.empty());
    for (const auto& [k, v] : point.fields) {
      reason = reason || k.empty();
      if (const double* d = std::get_if<double>(&v)) reason = reason || !std::isfinite(*d);
    }
    Require(reason, "a point was refused without a documented reason");
    return 0;
  }

  Require(out.compare(0, 7, "before\n") == 0, "the line did not go after what was there");
  const std::string line = out.substr(7);
  const line_reader::Reading read = line_reader::Read(line);
  if (!read.error.empty()) {
    std::fprintf(stderr, "reader: %s in %s\n", read.error.c_str(), line.c_str());
  }
  Require(read.error.empty(), "the server could not read the line");
  Require(read.points.size() == 1, "one point did not give exactly one line");
  const line_reader::PointRead& p = read.points.front();

  Require(p.measurement == SafeForm(point.measurement, kFullCodes),
          "the measurement did not read back in its safe form");

  std::vector<std::pair<std::string, std::string>> tags;
  for (const auto& [k, v] : point.tags) {
    if (!v.empty()) tags.emplace_back(SafeForm(k, kTagCodes), SafeForm(v, kTagCodes));
  }
  Require(p.tags == tags, "the tags did not read back one for one in their safe form");

  Require(p.fields.size() == point.fields.size(), "a field was lost or added");
  std::size_t i = 0;
  for (const auto& [k, v] : point.fields) {
    const auto& [read_key, f] = p.fields[i++];
    Require(read_key == SafeForm(k, kFullCodes), "a field key did not read back in its safe form");
    if (const auto* s = std::get_if<std::string>(&v)) {
      Require(f.kind == 's' && f.text == *s, "a string field did not read back exactly");
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      Require(f.kind == 'i' && f.text == std::to_string(*n), "an integer did not read back");
    } else if (const auto* d = std::get_if<double>(&v)) {
      Require(f.kind == 'f', "a float was not written as one");
      errno = 0;
      char* end = nullptr;
      const double back = std::strtod(f.text.c_str(), &end);
      Require(end == f.text.c_str() + f.text.size() && SameDouble(back, *d),
              "a float did not read back to the same value");
    } else {
      Require(f.kind == 'b' && f.text == (std::get<bool>(v) ? "true" : "false"),
              "a bool did not read back");
    }
  }

  const std::int64_t unit = UnitOf(precision);
  std::int64_t t = ns / unit;
  if (ns % unit != 0 && ns < 0) --t;
  Require(p.time == std::to_string(t), "the time is not the point's time in the precision");
  return 0;
}
