#pragma once

// A reader for the InfluxDB 1.x line protocol as the server reads what our encoder writes, so
// fuzz targets can check what a point turns into on the server:
//   - in the measurement, tag keys, tag values and field keys a backslash makes the next byte
//     an ordinary one while the line is split;
//   - tag keys and values are then unescaped for comma, space and equals sign; the measurement
//     and field keys for those and the double quote too (any other backslash stays);
//   - a string field value is quoted, with backslash and double quote escaped; it may hold line
//     feeds;
//   - other field values are an integer with "i", true/false, or a float.
// Anything else is refused with a reason. Only as much of the protocol as the encoder uses.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace line_reader {

struct FieldRead {
  char kind = 0;     // 's' string, 'i' integer, 'f' float, 'b' bool
  std::string text;  // the unescaped string, or the value's text without the "i"
};

struct PointRead {
  std::string measurement;
  std::vector<std::pair<std::string, std::string>> tags;  // in line order
  std::vector<std::pair<std::string, FieldRead>> fields;  // in line order
  std::string time;
};

struct Reading {
  std::vector<PointRead> points;
  std::string error;  // empty when every line read
};

namespace detail {

inline std::string Unescape(std::string_view raw, std::string_view codes) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && codes.find(raw[i + 1]) != std::string_view::npos) {
      out += raw[i + 1];
      ++i;
      continue;
    }
    out += raw[i];
  }
  return out;
}

// Takes bytes up to the first unescaped byte of `stops` (not taking it).
inline std::string_view Scan(std::string_view line, std::size_t& pos, std::string_view stops) {
  const std::size_t start = pos;
  while (pos < line.size() && stops.find(line[pos]) == std::string_view::npos) {
    pos += line[pos] == '\\' && pos + 1 < line.size() ? 2 : 1;
  }
  if (pos > line.size()) pos = line.size();
  return line.substr(start, pos - start);
}

constexpr std::string_view kTagCodes = ", =";
constexpr std::string_view kFullCodes = ", =\"";

inline bool ReadStringValue(std::string_view body, std::size_t& pos, std::string& out) {
  ++pos;  // the opening quote
  while (pos < body.size()) {
    const char c = body[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\' && pos + 1 < body.size() && (body[pos + 1] == '\\' || body[pos + 1] == '"')) {
      out += body[pos + 1];
      pos += 2;
      continue;
    }
    out += c;
    ++pos;
  }
  return false;
}

inline bool ReadPoint(std::string_view body, std::size_t& pos, PointRead& p, std::string& error) {
  p.measurement = Unescape(Scan(body, pos, ", \n"), kFullCodes);
  if (p.measurement.empty()) return error = "empty measurement", false;
  while (pos < body.size() && body[pos] == ',') {
    ++pos;
    std::string key = Unescape(Scan(body, pos, "= ,\n"), kTagCodes);
    if (pos >= body.size() || body[pos] != '=') return error = "tag without '='", false;
    ++pos;
    std::string value = Unescape(Scan(body, pos, ", \n="), kTagCodes);
    if (key.empty() || value.empty()) return error = "empty tag key or value", false;
    if (pos < body.size() && body[pos] == '=') return error = "unescaped '=' in a tag value", false;
    p.tags.emplace_back(std::move(key), std::move(value));
  }
  if (pos >= body.size() || body[pos] != ' ') return error = "no fields", false;
  char sep = ' ';
  while (pos < body.size() && body[pos] == sep) {
    sep = ',';
    ++pos;
    std::string key = Unescape(Scan(body, pos, "= ,\n"), kFullCodes);
    if (key.empty() || pos >= body.size() || body[pos] != '=') {
      return error = "field without key or '='", false;
    }
    ++pos;
    FieldRead f;
    if (pos < body.size() && body[pos] == '"') {
      f.kind = 's';
      if (!ReadStringValue(body, pos, f.text)) return error = "unterminated string", false;
    } else {
      std::string_view raw = Scan(body, pos, ", \n");
      if (raw == "true" || raw == "false") {
        f.kind = 'b';
        f.text = raw;
      } else if (!raw.empty() && raw.back() == 'i') {
        f.kind = 'i';
        f.text = raw.substr(0, raw.size() - 1);
      } else if (!raw.empty()) {
        f.kind = 'f';
        f.text = raw;
      } else {
        return error = "empty field value", false;
      }
    }
    p.fields.emplace_back(std::move(key), std::move(f));
  }
  if (pos >= body.size() || body[pos] != ' ') return error = "no timestamp", false;
  ++pos;
  const std::size_t start = pos;
  if (pos < body.size() && body[pos] == '-') ++pos;
  while (pos < body.size() && body[pos] >= '0' && body[pos] <= '9') ++pos;
  p.time = body.substr(start, pos - start);
  if (p.time.empty() || p.time == "-") return error = "bad timestamp", false;
  if (pos >= body.size() || body[pos] != '\n')
    return error = "line does not end after its time", false;
  ++pos;
  return true;
}

}  // namespace detail

/// Reads every line of a write body; each line must end in a line feed.
inline Reading Read(std::string_view body) {
  Reading r;
  std::size_t pos = 0;
  while (pos < body.size()) {
    PointRead p;
    if (!detail::ReadPoint(body, pos, p, r.error)) return r;
    r.points.push_back(std::move(p));
  }
  return r;
}

}  // namespace line_reader
