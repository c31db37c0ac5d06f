#include "tesselkit/model/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "base/gofmt.hpp"

namespace tesselkit::model {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at s[i], 0 when ill-formed.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; written escaped like the HTML characters.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

base::Error AppendFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) {
    std::string text;
    gofmt::AppendFloat(text, f);
    return base::Error::New("json: unsupported value: " + text);
  }
  const double abs = std::fabs(f);
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, r.ptr);
  if (exp) {
    // 1e-07 becomes 1e-7.
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
  return {};
}

base::Error Write(std::string& out, const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::null:
      out += "null";
      return {};
    case OrderedJson::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case OrderedJson::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return {};
    case OrderedJson::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return {};
    case OrderedJson::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return {};
    case OrderedJson::value_t::number_float:
      return AppendFloat(out, v.get<double>());
    case OrderedJson::value_t::array: {
      out += '[';
      bool first = true;
      for (const OrderedJson& e : v) {
        if (!first) out += ',';
        first = false;
        if (base::Error err = Write(out, e)) return err;
      }
      out += ']';
      return {};
    }
    case OrderedJson::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, k);
        out += ':';
        if (base::Error err = Write(out, e)) return err;
      }
      out += '}';
      return {};
    }
    default:
      out += "null";
      return {};
  }
}

}  // namespace

base::Result<std::string> WriteCompact(const OrderedJson& value) {
  std::string out;
  if (base::Error err = Write(out, value)) return err;
  return out;
}

}  // namespace tesselkit::model
