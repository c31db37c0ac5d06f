/*
 * Turns message values and whole messages into log text. ValueText picks the form by the
 * alternative the variant holds; ShortValueText bounds that text to 32 bytes plus an ellipsis, and
 * go_text uses the full form for the Value member. Nothing here changes its input or keeps state
 * between calls.
 */
#include "korakit/value_text.hpp"

#include <map>
#include <type_traits>
#include <variant>

#include "base/gofmt.hpp"

namespace korakit {

std::string ValueText(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The branches must be `if constexpr`: `dump` exists only on the JSON alternative, so each
        // type may compile only its own.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
          // Replace rather than throw: a log line must never fail on odd bytes.
          return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        } else {
          return gofmt::ToText(v);
        }
      },
      value);
}

std::string ShortValueText(const Value& value) {
  constexpr std::size_t kShortValueBytes = 32;
  std::string text;
  if (const auto* m = std::get_if<std::map<std::string, std::string>>(&value)) {
    // A report's map runs to hundreds of bytes, of which the short text shows 32: it is laid
    // out only as far as it is shown, in ValueText's form.
    text = "map[";
    bool first = true;
    for (const auto& [k, v] : *m) {
      if (text.size() > kShortValueBytes) break;
      if (!first) text += ' ';
      first = false;
      text += k;
      text += ':';
      text += v;
    }
    // Exactly 32 bytes still take the bracket, making 33, so the cut below marks the text as
    // shortened; past 32 the bracket would be cut off anyway.
    if (text.size() <= kShortValueBytes) text += ']';
  } else {
    text = ValueText(value);
  }
  if (text.size() > kShortValueBytes) {
    text.resize(kShortValueBytes);
    text += "...";
  }
  return text;
}

void go_text(std::string& out, const KoraMessage& m, bool plus) {
  std::map<std::string, std::string> props;
  // An absent Properties prints like an empty one, as an empty map, whereas an absent Storage
  // shows as "<nil>".
  if (m.Properties) props.insert(m.Properties->begin(), m.Properties->end());
  std::string storage = "<nil>";
  if (m.Storage) storage = "&{" + m.Storage->Strategy + " " + m.Storage->SubValue + "}";
  gofmt::StructWriter(out, plus)
      .Field("Interface", m.Interface)
      .Field("Service", m.Service)
      .Field("ValueType", m.ValueType)
      .Field("Value", ValueText(m.Value))
      .Field("ValueObj", m.ValueObj)
      .Field("Tags", m.Tags.value_or(Tags{}))
      .Field("Properties", props)
      .Field("Storage", storage)
      .Field("Version", m.Version)
      .Field("CorrelationID", m.CorrelationID)
      .Field("ResponseToTopic", m.ResponseToTopic)
      .Field("Source", m.Source)
      .Field("CreationTime", m.CreationTime)
      .Field("UID", m.UID)
      .Field("Topic", m.Topic)
      .Done();
}

std::string go_type_name(const KoraMessage&) { return "korakit.KoraMessage"; }

}  // namespace korakit
