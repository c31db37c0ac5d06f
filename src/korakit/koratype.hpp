#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace korakit {

/// Free tags of a message.
using Tags = std::vector<std::string>;

/// Named string properties of a message.
struct Props : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
  /// The value and whether the name is present.
  std::pair<std::string, bool> GetStringValue(std::string_view name) const {
    auto it = find(std::string(name));
    if (it == end()) return {"", false};
    return {it->second, true};
  }
};

/// Storage hint; the service never sets one but keeps a parsed one.
struct Storage {
  std::string Strategy;
  std::string SubValue;
  bool operator==(const Storage&) const = default;
};

/// The value of a message in its native form. `std::monostate` is "nothing". Values made inside
/// the service that have no kind of their own (records, for example) are held as JSON.
using Value = std::variant<std::monostate, std::string, std::int64_t, double, bool,
                           std::map<std::string, std::int32_t>, std::map<std::string, std::string>,
                           std::map<std::string, bool>, std::map<std::string, double>,
                           std::vector<std::int32_t>, std::vector<std::string>, std::vector<bool>,
                           std::vector<double>, int, std::uint64_t, nlohmann::ordered_json>;

// The value kinds ("val_t").
inline constexpr std::string_view kVTypeString = "string";
inline constexpr std::string_view kVTypeInt = "int";
inline constexpr std::string_view kVTypeFloat = "float";
inline constexpr std::string_view kVTypeBool = "bool";
inline constexpr std::string_view kVTypeNull = "null";
inline constexpr std::string_view kVTypeObject = "object";
inline constexpr std::string_view kVTypeBinary = "bin";
inline constexpr std::string_view kVTypeIntMap = "int_map";
inline constexpr std::string_view kVTypeStrMap = "str_map";
inline constexpr std::string_view kVTypeBoolMap = "bool_map";
inline constexpr std::string_view kVTypeFloatMap = "float_map";
inline constexpr std::string_view kVTypeIntArray = "int_array";
inline constexpr std::string_view kVTypeStrArray = "str_array";
inline constexpr std::string_view kVTypeBoolArray = "bool_array";
inline constexpr std::string_view kVTypeFloatArray = "float_array";

}  // namespace korakit
