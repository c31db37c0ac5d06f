/*
 * Turns a JSON value into compact text by walking it recursively and appending to one shared
 * string. The first value that can't be written stops the walk, and its error passes up through
 * each level to the caller.
 */
#include "tesselkit/model/json_writer.hpp"

#include "base/gofmt.hpp"
#include "base/json_text.hpp"

namespace tesselkit::model {
namespace {

void AppendString(std::string& out, std::string_view s) {
  json_text::AppendString(out, s, json_text::Escape::kHtml);
}

// The number is formatted a second time, by gofmt, only to name it in the error.
base::Error AppendFloat(std::string& out, double f) {
  if (json_text::AppendFloat(out, f)) return {};
  std::string text;
  gofmt::AppendFloat(text, f);
  return base::Error::New("json: unsupported value: " + text);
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
    // Kept apart from signed integers so that values above 9223372036854775807 don't turn
    // negative.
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
        // The text written so far stays in `out`, brackets unclosed; WriteCompact returns only the
        // error, so no caller sees it.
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
    // Reached by binary and discarded values, which have no JSON form.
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
