/*
 * Gives log lines a readable form of an analysed message and of a single message value. The
 * go_text overloads append the text and the go_type_name overloads supply the type's name, both
 * picked by the wrapper type passed in. LogParseFailure builds on them by wrapping the whole
 * message and printing it with %+v.
 */
#include "notification/message_text.hpp"

#include <type_traits>
#include <variant>

#include "base/gofmt.hpp"
#include "korakit/value_text.hpp"
#include "logging/logger.hpp"

namespace notification {

void go_text(std::string& out, const MessageText& m, bool plus) {
  // The analysis works on the message in place, so it is shown as the pointer it is.
  out += '&';
  const kora::ExtendedKoraMsg& msg = m.msg;
  gofmt::StructWriter(out, plus)
      .Field("Message", msg.Message)
      .Field("ResourceAddress", msg.ResourceAddress)
      .Field("AlarmName", msg.AlarmName)
      .Field("LegacyDeviceID", msg.LegacyDeviceID)
      .Field("DeviceID", msg.DeviceID)
      .Field("Value", msg.Value)
      .Field("ResourceName", msg.ResourceName)
      .Field("Address", msg.Address)
      .Done();
}

std::string go_type_name(const MessageText&) { return "*kora.ExtendedKoraMsg"; }

// The qualified name reaches korakit's own ValueText; unqualified, it would mean this namespace's
// struct.
void go_text(std::string& out, const ValueText& v, bool) { out += korakit::ValueText(v.value); }

std::string go_type_name(const ValueText& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
          if (x.is_boolean()) return "bool";
          // Floats are tested first because is_number is true for them too: 1.5 gives "float64",
          // while 1 goes on to "int64".
          if (x.is_number_float()) return "float64";
          if (x.is_number()) return "int64";
          if (x.is_string()) return "string";
          if (x.is_array()) return "[]interface {}";
          if (x.is_object()) return "map[string]interface {}";
          return "<nil>";
        } else {
          return gofmt::TypeName(x);
        }
      },
      v.value);
}

void LogParseFailure(const char* text, const base::Error& err, const kora::ExtendedKoraMsg& msg) {
  logging::Write(logging::Level::kError, text, {logging::F("error", err)});
  logging::Errorf("%+v", MessageText{msg});
}

}  // namespace notification
