#include "base/json_decode.hpp"

#include <string>

namespace json_decode {
namespace {

std::string FoldAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// nlohmann's parse messages quote the token being read ("last read: '…'"), which may be part of
// a secret in a configuration file; keep the position and the reason only.
std::string ParseErrorText(const nlohmann::json::parse_error& e, std::size_t text_size) {
  if (e.byte > text_size) return "unexpected end of JSON input";
  std::string_view what = e.what();
  const std::string_view marker = "parse error at ";
  if (auto p = what.find(marker); p != std::string_view::npos) {
    what.remove_prefix(p + marker.size());
  }
  std::string text(what);
  const std::string_view last_read = "; last read: '";
  if (auto p = text.find(last_read); p != std::string::npos) {
    // The quoted token ends at the last "'" before the next "; " (or at the end).
    auto end = text.find("'; ", p + last_read.size());
    text.erase(p, end == std::string::npos ? std::string::npos : end + 1 - p);
  }
  return "invalid JSON at " + text;
}

}  // namespace

std::optional<std::string> PickKey(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  if (object.contains(name)) return std::string(name);
  // Objects iterate in sorted key order; the last folded match wins, as in FieldIndex::Match.
  const std::string folded = FoldAscii(name);
  std::optional<std::string> picked;
  for (const auto& [key, value] : object.items()) {
    if (FoldAscii(key) == folded) picked = key;
  }
  return picked;
}

std::string_view KindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

base::Error Context::TypeError(const Json& value, std::string_view type_name) const {
  return Build(std::string(KindName(value)), type_name);
}

base::Error Context::NumberError(const Json& number, std::string_view type_name) const {
  // dump() writes a number read with a fraction or exponent with one ("30.0", "1e+300"), so the
  // text shows why it does not fit an integer.
  return Build("number " + number.dump(), type_name);
}

base::Error Context::Build(std::string value, std::string_view type_name) const {
  std::string text = "json: cannot unmarshal " + value;
  if (frames_.empty()) {
    text += " into Go value of type ";
  } else {
    text += " into Go struct field ";
    text += frames_.back().record;
    for (const Entry& f : frames_) {
      text += '.';
      text += f.field;
    }
    text += " of type ";
  }
  text += type_name;
  return base::Error::New(std::move(text));
}

base::Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return base::Error::New(ParseErrorText(e, text.size()));
  } catch (const nlohmann::json::exception& e) {
    // Numbers too large for a double; the message quotes only the number.
    std::string_view what = e.what();
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    return base::Error::New("invalid JSON: " + std::string(what));
  }
}

namespace detail {

std::size_t FieldIndex::Add(std::string name) {
  const std::size_t i = names_.size();
  exact_.try_emplace(name, i);
  folded_.try_emplace(FoldAscii(name), i);
  names_.push_back(std::move(name));
  return i;
}

void FieldIndex::Match(const Json& object, std::vector<const Json*>& chosen) const {
  chosen.assign(names_.size(), nullptr);
  std::vector<bool> exact(names_.size(), false);
  for (const auto& [key, value] : object.items()) {
    if (auto it = exact_.find(key); it != exact_.end()) {
      chosen[it->second] = &value;
      exact[it->second] = true;
      continue;
    }
    if (auto it = folded_.find(FoldAscii(key)); it != folded_.end() && !exact[it->second]) {
      chosen[it->second] = &value;
    }
  }
}

}  // namespace detail
}  // namespace json_decode
