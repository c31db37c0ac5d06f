#pragma once

// The three value kinds of the hub core's records that are neither plain scalars nor records:
// an untyped JSON value, a JSON text kept exactly as received, and an RFC 3339 timestamp.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_decode.hpp"

namespace tesselkit::model {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

/// A JSON value of any kind in a field the hub core may fill with anything. Numbers are held
/// as doubles, the way the rest of the hub's software reads untyped values, so 5 and 5.0 are
/// the same value; null is the empty value. A plain value.
class Any {
 public:
  Any() = default;
  Any(Json value);  // NOLINT: implicit, a JSON value is an Any

  const Json& json() const { return v_; }
  bool IsNull() const { return v_.is_null(); }
  bool IsString() const { return v_.is_string(); }
  bool IsNumber() const { return v_.is_number(); }

  friend bool operator==(const Any&, const Any&) = default;

 private:
  Json v_;
};

/// The exact text of one JSON value as the hub core sent it; empty when the key was absent.
/// Prints like Go's byte slice (the byte values in brackets), which is how the hub's other
/// software logs it.
struct RawJson {
  std::string Text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

/// A point in time with the zone offset it was written with, read and written as RFC 3339
/// text. The default value is the zero time, midnight UTC of 1 January of year 1.
struct Timestamp {
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  std::int64_t UnixSeconds = kZeroUnixSeconds;
  std::int32_t Nanos = 0;          // 0 to 999999999
  std::int32_t OffsetSeconds = 0;  // east of UTC

  bool IsZero() const { return UnixSeconds == kZeroUnixSeconds && Nanos == 0; }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

/// Reads RFC 3339 text ("2024-05-01T13:45:10.5+02:00", "...Z"); fractions up to nanoseconds.
base::Result<Timestamp> ParseRfc3339(std::string_view text);
/// RFC 3339 with as many fraction digits as needed (none for whole seconds), "Z" for UTC.
std::string FormatRfc3339(const Timestamp& t);

// Text forms for %v/%+v and %T, as Go prints these kinds.
void go_text(std::string& out, const Any& v, bool plus);
std::string go_type_name(const Any& v);
void go_text(std::string& out, const RawJson& v, bool plus);
std::string go_type_name(const RawJson&);
void go_text(std::string& out, const Timestamp& v, bool plus);
std::string go_type_name(const Timestamp&);

// JSON forms for writing.
OrderedJson ToJsonValue(const Any& v);
OrderedJson ToJsonValue(const Timestamp& v);
/// The raw text parsed again; null for the empty text (it is valid JSON when it came from a
/// decoded frame).
OrderedJson ToJsonValue(const RawJson& v);

inline bool IsEmptyValue(const Any& v) { return v.IsNull(); }
inline bool IsEmptyValue(const RawJson& v) { return v.Text.empty(); }

}  // namespace tesselkit::model

namespace json_decode {

template <>
struct Codec<tesselkit::model::Any> {
  static std::string TypeName() { return "interface {}"; }
  static base::Error Decode(Context&, const Json& v, tesselkit::model::Any& out) {
    out = tesselkit::model::Any(v);
    return {};
  }
};

template <>
struct Codec<tesselkit::model::Timestamp> {
  static std::string TypeName() { return "time.Time"; }
  static base::Error Decode(Context& ctx, const Json& v, tesselkit::model::Timestamp& out);
};

}  // namespace json_decode
