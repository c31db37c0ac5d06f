/*
 * Turns a message into one JSON text, appended piece by piece to a single string. Writer holds a
 * reference to that string and picks a Write overload by the type held; containers call Write
 * again for their elements, and the first error climbs back out through them. SerializeToJson
 * writes the envelope around the value in a fixed order and sends its strings through the same
 * Writer. On an error the partly written string is dropped.
 */
#include <charconv>
#include <type_traits>

#include "base/gofmt.hpp"
#include "base/json_text.hpp"
#include "korakit/message.hpp"

namespace korakit {
namespace {

// Records made inside the service are shallow; this only guards against a cycle-like mistake.
constexpr int kMaxDepth = 256;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  base::Error Value(const korakit::Value& v) {
    return std::visit([this](const auto& x) { return Write(x); }, v);
  }

  void String(std::string_view s) { json_text::AppendString(out_, s); }

 private:
  base::Error Write(std::monostate) {
    out_ += "null";
    return {};
  }
  base::Error Write(const std::string& s) {
    String(s);
    return {};
  }
  base::Error Write(bool b) {
    out_ += b ? "true" : "false";
    return {};
  }
  base::Error Write(double d) {
    if (!json_text::AppendFloat(out_, d)) return base::Errorf("unsupported value: %v", d);
    return {};
  }
  // bool is integral too, but the plain overload above wins over a template, so it comes out as
  // true or false and not as a digit.
  template <typename T>
  requires std::is_integral_v<T> base::Error Write(T i) {
    // The longest 64-bit numbers, such as -9223372036854775808, take 20 characters, so the
    // conversion cannot run out of room and r.ec needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
    return {};
  }
  template <typename T>
  base::Error Write(const std::vector<T>& list) {
    out_ += '[';
    bool first = true;
    for (const auto& e : list) {
      if (!first) out_ += ',';
      first = false;
      if (auto err = Write(e)) return err;
    }
    out_ += ']';
    return {};
  }
  template <typename T>
  base::Error Write(const std::map<std::string, T>& map) {
    out_ += '{';
    bool first = true;
    for (const auto& [k, e] : map) {  // std::string orders by bytes, as the format wants
      if (!first) out_ += ',';
      first = false;
      String(k);
      out_ += ':';
      if (auto err = Write(e)) return err;
    }
    out_ += '}';
    return {};
  }

  base::Error Write(const nlohmann::ordered_json& j) { return WriteJson(j, 0); }

  base::Error WriteJson(const nlohmann::ordered_json& j, int depth) {
    // The outermost value has depth 0, so depth 256 is still written and depth 257 ends the call
    // with an error.
    if (depth > kMaxDepth) return base::Errorf("value nested deeper than %d", kMaxDepth);
    using VT = nlohmann::ordered_json::value_t;
    switch (j.type()) {
      case VT::null:
      case VT::discarded:
        return Write(std::monostate{});
      case VT::boolean:
        return Write(j.get<bool>());
      case VT::number_integer:
        return Write(j.get<std::int64_t>());
      // Kept apart from the signed case because a value above 9223372036854775807 does not fit
      // std::int64_t.
      case VT::number_unsigned:
        return Write(j.get<std::uint64_t>());
      case VT::number_float:
        return Write(j.get<double>());
      case VT::string:
        return Write(j.get_ref<const std::string&>());
      case VT::array: {
        out_ += '[';
        bool first = true;
        for (const auto& e : j) {
          if (!first) out_ += ',';
          first = false;
          if (auto err = WriteJson(e, depth + 1)) return err;
        }
        out_ += ']';
        return {};
      }
      case VT::object: {
        // A record keeps the order of its fields.
        out_ += '{';
        bool first = true;
        for (const auto& [k, e] : j.items()) {
          if (!first) out_ += ',';
          first = false;
          String(k);
          out_ += ':';
          if (auto err = WriteJson(e, depth + 1)) return err;
        }
        out_ += '}';
        return {};
      }
      // JSON has no form for raw bytes, so this ends in the error below.
      case VT::binary:
        break;
    }
    return base::Errorf("unsupported value type: %s", std::string(j.type_name()));
  }

  std::string& out_;
};

}  // namespace

base::Result<std::string> KoraMessage::SerializeToJson() const {
  std::string out;
  out.reserve(256 + ValueObj.size());
  Writer w(out);
  auto key = [&](std::string_view k) {
    out += k;  // keys are fixed words: no escaping needed
  };

  // The first key brings the opening brace and each later one its own leading comma, so an
  // optional field can be left out without leaving a stray comma behind.
  key("{\"type\":");
  w.String(Interface);
  key(",\"serv\":");
  w.String(Service);
  key(",\"val_t\":");
  w.String(ValueType);
  key(",\"val\":");
  // The raw text is used only while Value holds nothing; a Value that is set wins over ValueObj.
  // With both empty the other branch writes null, so "val" is present either way.
  if (ValueType == kVTypeObject && std::holds_alternative<std::monostate>(Value) &&
      !ValueObj.empty()) {
    // Kept as received; text set by hand must still make the whole payload JSON.
    if (auto err = json_text::Validate(ValueObj)) return base::Errorf("object value: %w", err);
    out += ValueObj;
  } else if (auto err = w.Value(Value)) {
    return err;
  }
  key(",\"tags\":");
  // A present but empty list is written as [], which a reader can tell from the null of an absent
  // one.
  if (Tags) {
    out += '[';
    for (std::size_t i = 0; i < Tags->size(); ++i) {
      if (i > 0) out += ',';
      w.String((*Tags)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  key(",\"props\":");
  if (Properties) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : *Properties) {
      if (!first) out += ',';
      first = false;
      w.String(k);
      out += ':';
      w.String(v);
    }
    out += '}';
  } else {
    out += "null";
  }
  if (Storage) {
    key(",\"storage\":{");
    if (!Storage->Strategy.empty()) {
      key("\"strategy\":");
      w.String(Storage->Strategy);
    }
    if (!Storage->SubValue.empty()) {
      // The comma depends on whether the strategy was written: "s" and "v" give
      // {"strategy":"s","sub_value":"v"}, an empty strategy gives {"sub_value":"v"}, and both
      // empty give {}.
      key(Storage->Strategy.empty() ? "\"sub_value\":" : ",\"sub_value\":");
      w.String(Storage->SubValue);
    }
    out += '}';
  }
  key(",\"ver\":");
  w.String(Version);
  key(",\"corid\":");
  w.String(CorrelationID);
  if (!ResponseToTopic.empty()) {
    key(",\"resp_to\":");
    w.String(ResponseToTopic);
  }
  if (!Source.empty()) {
    key(",\"src\":");
    w.String(Source);
  }
  key(",\"ctime\":");
  w.String(CreationTime);
  key(",\"uid\":");
  w.String(UID);
  if (!Topic.empty()) {
    key(",\"topic\":");
    w.String(Topic);
  }
  out += '}';
  return out;
}

}  // namespace korakit
