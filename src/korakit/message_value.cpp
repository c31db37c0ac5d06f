// The typed getters of a message's value.

#include <cstdint>
#include <map>
#include <string_view>

#include "base/gofmt.hpp"
#include "korakit/message.hpp"

namespace korakit {
namespace {

// Bounds the recursion of JsonText. Since the text only serves an error message, a deeper value is
// cut short instead of raising an error of its own.
constexpr int kMaxTextDepth = 64;

// The held value as the getters' error text shows it: its default text and its type name.
struct Held {
  // Refers to the message's value without copying it, so a Held must not outlive that value;
  // Invalid creates it only as a temporary within one call.
  const Value& v;
};

// Appends the value in bracketed form, with spaces between elements and strings unquoted:
// {"b":["x","y"],"a":null} becomes map[a:<nil> b:[x y]]. It calls itself with depth + 1 for nested
// values.
void JsonText(std::string& out, const nlohmann::ordered_json& j, int depth) {
  using VT = nlohmann::ordered_json::value_t;
  if (depth > kMaxTextDepth) {
    out += "...";
    return;
  }
  switch (j.type()) {
    case VT::null:
    case VT::discarded:
      out += "<nil>";
      return;
    case VT::boolean:
      gofmt::AppendText(out, j.get<bool>());
      return;
    case VT::number_integer:
      gofmt::AppendText(out, j.get<std::int64_t>());
      return;
    case VT::number_unsigned:
      gofmt::AppendText(out, j.get<std::uint64_t>());
      return;
    case VT::number_float:
      gofmt::AppendText(out, j.get<double>());
      return;
    case VT::string:
      out += j.get_ref<const std::string&>();
      return;
    case VT::binary:
      out += "[binary]";
      return;
    case VT::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ' ';
        first = false;
        JsonText(out, e, depth + 1);
      }
      out += ']';
      return;
    }
    case VT::object: {
      // Like any map's default text: keys sorted.
      std::map<std::string_view, const nlohmann::ordered_json*> sorted;
      // The map borrows the keys and values of j through views and pointers, which is enough
      // because j stays unchanged until the loop below is done.
      for (auto it = j.begin(); it != j.end(); ++it) sorted.emplace(it.key(), &it.value());
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        JsonText(out, *e, depth + 1);
      }
      out += ']';
      return;
    }
  }
}

// Names a number by how the JSON library stores it, not by its size: a parsed 5 is stored as
// unsigned and gives "uint64", while -5 gives "int64". Null, discarded and binary values share the
// default.
std::string JsonTypeName(const nlohmann::ordered_json& j) {
  using VT = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case VT::boolean:
      return "bool";
    case VT::number_integer:
      return "int64";
    case VT::number_unsigned:
      return "uint64";
    case VT::number_float:
      return "float64";
    case VT::string:
      return "string";
    case VT::array:
      return "[]interface {}";
    case VT::object:
      return "map[string]interface {}";
    default:
      return "<nil>";
  }
}

// The empty value and JSON values are rendered here and do not look at plus; it matters only for
// the types passed on to gofmt.
void go_text(std::string& out, const Held& h, bool plus) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
          JsonText(out, x, 0);
        } else {
          gofmt::AppendText(out, x, plus);
        }
      },
      h.v);
}

std::string go_type_name(const Held& h) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
          return JsonTypeName(x);
        } else {
          return gofmt::TypeName(x);
        }
      },
      h.v);
}

base::Error Invalid(const Value& v, std::string_view expected) {
  return base::Errorf("invalid value=%v type=%s exp=%T", Held{v}, expected, Held{v});
}

// Matches only the exact alternative and converts nothing: a JSON object held as ordered_json is
// not turned into a std::map but ends in the Invalid error. On a match the caller gets a copy.
template <typename T>
base::Result<T> Get(const Value& v, std::string_view expected) {
  if (const T* x = std::get_if<T>(&v)) return *x;
  return Invalid(v, expected);
}

}  // namespace

base::Result<std::string> KoraMessage::GetStringValue() const {
  return Get<std::string>(Value, "string");
}

base::Result<bool> KoraMessage::GetBoolValue() const { return Get<bool>(Value, "bool"); }

// Accepts the three integer alternatives as long as the number fits 32 bits. Others, such as
// double or bool, are refused even when their value is a whole number.
base::Result<std::int32_t> KoraMessage::GetIntValue() const {
  if (const int* i = std::get_if<int>(&Value)) return *i;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&Value)) {
    // Both ends are checked before the cast, which would otherwise change the number: 2147483647
    // passes and 2147483648 is an error.
    if (*i < INT32_MIN || *i > INT32_MAX) return base::Errorf("int64 value %d overflows int", *i);
    return static_cast<std::int32_t>(*i);
  }
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&Value)) {
    // An unsigned value needs no lower bound. The limit is widened to 64 bits so that both sides
    // are compared as the same unsigned type.
    if (*u > static_cast<std::uint64_t>(INT32_MAX)) {
      return base::Errorf("uint value %d overflows int", *u);
    }
    return static_cast<std::int32_t>(*u);
  }
  return Invalid(Value, "int");
}

base::Result<std::map<std::string, std::string>> KoraMessage::GetStrMapValue() const {
  return Get<std::map<std::string, std::string>>(Value, "map[string]string");
}

base::Result<std::map<std::string, bool>> KoraMessage::GetBoolMapValue() const {
  return Get<std::map<std::string, bool>>(Value, "map[string]bool");
}

}  // namespace korakit
