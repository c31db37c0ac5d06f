#include "tesselkit/model/raw_json.hpp"

namespace tesselkit::model::rawjson {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The end of the string token that starts at s[i] == '"'.
std::size_t SkipString(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size() && s[i] != '"') i += (s[i] == '\\') ? 2 : 1;
  return i < s.size() ? i + 1 : s.size();
}

// The end of the value that starts at s[i]. The text was accepted by the parser, but every
// step stays within bounds all the same.
std::size_t SkipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

std::string KeyValue(std::string_view token) {
  if (token.size() < 2) return {};
  if (token.find('\\') == std::string_view::npos) {
    return std::string(token.substr(1, token.size() - 2));
  }
  base::Result<Json> parsed = json_decode::Parse(token);
  return parsed && parsed->is_string() ? parsed->get<std::string>() : std::string();
}

}  // namespace

std::size_t NestingDepth(std::string_view s) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = SkipString(s, i);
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

std::optional<std::string> PickKey(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  if (object.contains(name)) return std::string(name);
  // Objects iterate in sorted key order; the decoding rules let the last folded match win.
  std::optional<std::string> picked;
  for (const auto& [key, value] : object.items()) {
    if (EqualFold(key, name)) picked = key;
  }
  return picked;
}

std::optional<std::string_view> MemberText(std::string_view s, std::string_view key) {
  std::size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = SkipSpace(s, i + 1);
  std::optional<std::string_view> found;
  while (i < s.size() && s[i] == '"') {
    const std::size_t key_end = SkipString(s, i);
    const std::string_view token = s.substr(i, key_end - i);
    i = SkipSpace(s, key_end);
    if (i >= s.size() || s[i] != ':') return found;
    i = SkipSpace(s, i + 1);
    const std::size_t value_end = SkipValue(s, i);
    // Duplicate keys: the parser keeps the last one, and so does this.
    if (KeyValue(token) == key) found = s.substr(i, value_end - i);
    i = SkipSpace(s, value_end);
    if (i >= s.size() || s[i] != ',') break;
    i = SkipSpace(s, i + 1);
  }
  return found;
}

}  // namespace tesselkit::model::rawjson
