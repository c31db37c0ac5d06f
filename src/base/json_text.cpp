#include "base/json_text.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "base/gofmt.hpp"
#include "base/shortest_float.hpp"

namespace json_text {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// End of the string token starting at s[i] == '"', or npos when it is not a valid token. With
// `ill_formed` given, an ill-formed UTF-8 sequence also ends the scan with npos, and sets it.
// The bytes a string's scan must stop at: the closing quote, control characters, the escape
// and the start of a multi-byte sequence. A table, since every payload's strings pass here.
struct StringStops {
  bool at[256] = {};
  constexpr StringStops() {
    for (int c = 0; c < 0x20; ++c) at[c] = true;
    for (int c = 0x80; c < 0x100; ++c) at[c] = true;
    at[static_cast<unsigned char>('"')] = true;
    at[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStringStops;

std::size_t ScanString(std::string_view s, std::size_t i, bool* ill_formed = nullptr) {
  for (++i; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kStringStops.at[c]) continue;
    if (c == '"') return i + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c >= 0x80 && ill_formed != nullptr) {
      const std::size_t len = Utf8SequenceLength(s, i);
      if (len == 0) {
        *ill_formed = true;
        return std::string_view::npos;
      }
      i += len - 1;
      continue;
    }
    if (c != '\\') continue;
    if (++i >= s.size()) return std::string_view::npos;
    switch (s[i]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (i + 4 >= s.size()) return std::string_view::npos;
        for (std::size_t k = 1; k <= 4; ++k) {
          if (!IsHex(s[i + k])) return std::string_view::npos;
        }
        i += 4;
        break;
      default:
        return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// End of the number token starting at s[i], or npos when it does not follow the grammar.
std::size_t ScanNumber(std::string_view s, std::size_t i) {
  auto digits = [&](std::size_t k) {
    std::size_t start = k;
    while (k < s.size() && IsDigit(s[k])) ++k;
    return k == start ? std::string_view::npos : k;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '0') {
    ++i;
  } else {
    i = digits(i);
    if (i == std::string_view::npos) return i;
  }
  if (i < s.size() && s[i] == '.') {
    i = digits(i + 1);
    if (i == std::string_view::npos) return i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    i = digits(i);
  }
  return i;
}

std::size_t ScanLiteral(std::string_view s, std::size_t i) {
  for (std::string_view lit : {"true", "false", "null"}) {
    if (s.substr(i, lit.size()) == lit) return i + lit.size();
  }
  return std::string_view::npos;
}

base::Error Invalid(std::size_t at, std::string_view what) {
  return base::Errorf("invalid JSON at byte %d: %s", at, what);
}

// Unescapes a string token that contains escapes; the library handles \u and surrogate pairs.
base::Result<std::string> Unescape(std::string_view token) {
  try {
    auto j = nlohmann::json::parse(token);
    if (j.is_string()) return j.get<std::string>();
  } catch (const nlohmann::json::exception&) {
    // An escaped lone surrogate, most likely; reported below.
  }
  return base::Errorf("invalid string escape: %.100s", token);
}

}  // namespace

const base::Error errIllFormedUtf8 = base::Error::New("ill-formed UTF-8 in a string");

Kind KindOf(std::string_view value) {
  if (value.empty()) return Kind::kInvalid;
  switch (value[0]) {
    case '"':
      return Kind::kString;
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      break;
  }
  return value[0] == '-' || IsDigit(value[0]) ? Kind::kNumber : Kind::kInvalid;
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = Utf8SequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

base::Error Validate(std::string_view s, std::vector<Member>* members, Utf8 utf8) {
  bool ill_formed = false;
  bool* const check = utf8 == Utf8::kChecked ? &ill_formed : nullptr;
  // Containers open at this point, innermost last; iterative so nesting depth costs no stack.
  std::string open;
  enum class Want { kValue, kKey, kAfterValue } want = Want::kValue;
  // Members of the outermost object are collected while its nesting level is current.
  auto at_top = [&] { return members != nullptr && open.size() == 1 && open[0] == '{'; };
  std::string_view key;
  std::size_t value_start = 0;
  auto value_done = [&](std::size_t end) {
    if (at_top()) members->push_back({key, s.substr(value_start, end - value_start)});
  };
  std::size_t i = SkipSpace(s, 0);
  for (;;) {
    if (want == Want::kAfterValue) {
      i = SkipSpace(s, i);
      if (open.empty()) {
        if (i != s.size()) return Invalid(i, "text after the value");
        return {};
      }
      if (i >= s.size()) return Invalid(i, "unexpected end");
      char close = open.back() == '{' ? '}' : ']';
      if (s[i] == ',') {
        i = SkipSpace(s, i + 1);
        want = open.back() == '{' ? Want::kKey : Want::kValue;
      } else if (s[i] == close) {
        open.pop_back();
        ++i;
        value_done(i);
      } else {
        return Invalid(i, "expected ',' or the end of the container");
      }
      continue;
    }
    if (i >= s.size()) return Invalid(i, "unexpected end");
    if (want == Want::kKey) {
      if (s[i] != '"') return Invalid(i, "expected a string key");
      std::size_t end = ScanString(s, i, check);
      if (ill_formed) return errIllFormedUtf8;
      if (end == std::string_view::npos) return Invalid(i, "bad string");
      if (at_top()) key = s.substr(i, end - i);
      i = SkipSpace(s, end);
      if (i >= s.size() || s[i] != ':') return Invalid(i, "expected ':'");
      i = SkipSpace(s, i + 1);
      want = Want::kValue;
      continue;
    }
    if (at_top()) value_start = i;
    std::size_t end;
    std::string_view bad = "bad value";
    switch (KindOf(s.substr(i))) {
      case Kind::kObject:
      case Kind::kArray: {
        char c = s[i];
        i = SkipSpace(s, i + 1);
        if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
          ++i;
          want = Want::kAfterValue;
          value_done(i);
        } else {
          open += c;
          want = c == '{' ? Want::kKey : Want::kValue;
        }
        continue;
      }
      case Kind::kString:
        end = ScanString(s, i, check);
        if (ill_formed) return errIllFormedUtf8;
        bad = "bad string";
        break;
      case Kind::kNumber:
        end = ScanNumber(s, i);
        break;
      case Kind::kBool:
      case Kind::kNull:
        end = ScanLiteral(s, i);
        break;
      default:
        return Invalid(i, "unexpected character");
    }
    if (end == std::string_view::npos) return Invalid(i, bad);
    i = end;
    want = Want::kAfterValue;
    value_done(i);
  }
}

std::size_t SkipSpace(std::string_view s, std::size_t pos) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  return pos < s.size() ? pos : s.size();
}

std::size_t SkipValue(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  auto skip_string = [&](std::size_t i) {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  };
  char c = s[pos];
  if (c == '"') return skip_string(pos);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    for (std::size_t i = pos; i < s.size();) {
      char d = s[i];
      if (d == '"') {
        i = skip_string(i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return s.size();
  }
  std::size_t i = pos;
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

base::Result<std::string> ReadString(std::string_view value) {
  if (KindOf(value) != Kind::kString || value.size() < 2) {
    return base::Errorf("value is not a string: %.100s", value);
  }
  std::string_view body = value.substr(1, value.size() - 2);
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  return Unescape(value);
}

base::Result<std::int64_t> ReadInt(std::string_view value) {
  if (KindOf(value) != Kind::kNumber || value.find_first_of(".eE") != std::string_view::npos) {
    return base::Errorf("value is not an integer: %.100s", value);
  }
  std::int64_t v = 0;
  auto r = std::from_chars(value.data(), value.data() + value.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    return base::Errorf("integer out of range: %.100s", value);
  }
  if (r.ec != std::errc() || r.ptr != value.data() + value.size()) {
    return base::Errorf("value is not an integer: %.100s", value);
  }
  return v;
}

base::Result<double> ReadFloat(std::string_view value) {
  if (KindOf(value) != Kind::kNumber) return base::Errorf("value is not a number: %.100s", value);
  double v = 0;
  auto r = std::from_chars(value.data(), value.data() + value.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the range either way; only the side matters: the decimal exponent of the first
    // significant digit is negative for an underflow.
    std::string_view mant = value.substr(0, value.find_first_of("eE"));
    std::int64_t exp = 0;
    if (mant.size() < value.size()) {
      std::string_view e = value.substr(mant.size() + 1);
      if (!e.empty() && e[0] == '+') e.remove_prefix(1);
      auto er = std::from_chars(e.data(), e.data() + e.size(), exp);
      if (er.ec == std::errc::result_out_of_range)
        exp = e[0] == '-' ? INT64_MIN / 2 : INT64_MAX / 2;
    }
    std::size_t point = mant.find('.');
    std::size_t first = mant.find_first_of("123456789");
    if (point == std::string_view::npos) point = mant.size();
    std::int64_t magnitude =
        first == std::string_view::npos
            ? -1
            : exp + (first < point ? static_cast<std::int64_t>(point - first)
                                   : -static_cast<std::int64_t>(first - point));
    if (magnitude <= 0) return value[0] == '-' ? -0.0 : 0.0;
    return base::Errorf("number out of range: %.100s", value);
  }
  if (r.ec != std::errc() || r.ptr != value.data() + value.size()) {
    return base::Errorf("value is not a number: %.100s", value);
  }
  return v;
}

base::Result<bool> ReadBool(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return base::Errorf("value is not a boolean: %.100s", value);
}

std::size_t NestingDepth(std::string_view s) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = SkipValue(s, i);
      continue;
    }
    if (c == '{' || c == '[') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
    ++i;
  }
  return deepest;
}

std::optional<std::string_view> MemberText(std::string_view object_text, std::string_view key) {
  std::optional<std::string_view> found;
  // Duplicate keys: parsers keep the last one, and so does this.
  ForEachMember(object_text.substr(SkipSpace(object_text, 0)),
                [&](std::string_view key_text, std::string_view value) {
                  base::Result<std::string> k = ReadString(key_text);
                  if (k && *k == key) found = value;
                  return true;
                });
  return found;
}

namespace {

// The bytes that end a plain run when a string is written: what is escaped, and the start of a
// multi-byte sequence, which is looked at. Every outgoing message's texts pass here.
struct WriteStops {
  bool at[256] = {};
  constexpr explicit WriteStops(bool html) {
    for (int c = 0; c < 0x20; ++c) at[c] = true;
    for (int c = 0x80; c < 0x100; ++c) at[c] = true;
    at[static_cast<unsigned char>('"')] = true;
    at[static_cast<unsigned char>('\\')] = true;
    if (html) {
      at[static_cast<unsigned char>('<')] = true;
      at[static_cast<unsigned char>('>')] = true;
      at[static_cast<unsigned char>('&')] = true;
    }
  }
};
constexpr WriteStops kWriteStops{false};
constexpr WriteStops kHtmlWriteStops{true};

}  // namespace

void AppendString(std::string& out, std::string_view s, Escape escape) {
  static const char* kHex = "0123456789abcdef";
  const bool html = escape == Escape::kHtml;
  const WriteStops& stops = html ? kHtmlWriteStops : kWriteStops;
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!stops.at[c]) {
      ++i;
      continue;
    }
    std::size_t len = c < 0x80 ? 1 : Utf8SequenceLength(s, i);
    // U+2028 and U+2029 end lines in JavaScript.
    if (html && len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.substr(plain, i - plain));
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      plain = i += 3;
      continue;
    }
    if (len > 1) {
      i += len;
      continue;
    }
    out.append(s.substr(plain, i - plain));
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
        if (c < 0x20 || (html && c < 0x80)) {  // control characters, and "<", ">", "&"
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += "\\ufffd";
        }
    }
    plain = ++i;
  }
  out.append(s.substr(plain));
  out += '"';
}

bool AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  const gofmt::ShortestFloat f = gofmt::Shortest(v);
  const double abs = std::fabs(v);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    const std::size_t epos = f.sci.find('e');
    out.append(f.sci, 0, epos + 2);  // mantissa, 'e' and the sign
    std::string_view digits = std::string_view(f.sci).substr(epos + 2);
    if (digits.size() == 2 && digits[0] == '0') digits.remove_prefix(1);  // 1e-07 → 1e-7
    out.append(digits);
    return true;
  }
  gofmt::AppendPlainDecimal(out, f);
  return true;
}

}  // namespace json_text
