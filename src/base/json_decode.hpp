#pragma once

// Decoding JSON into records with the rules every input of the service follows:
//   - a key fills the field whose name matches it without regard to ASCII letter case; when an
//     object holds the exact name too, the exact key wins;
//   - keys that match no field are ignored;
//   - an absent key or a JSON null leaves the field as it is (the zero value of a fresh record);
//     null empties a list, a map or an optional;
//   - a value of the wrong JSON type fails the whole decode, and so does a number written with
//     a fraction or an exponent, or out of range, for an integer field.
//
// A record opts in with a field table found by argument-dependent lookup:
//
//   const json_decode::Fields<AppConfig>& JsonFields(const AppConfig*);   // declared by the record
//
//   const json_decode::Fields<AppConfig>& JsonFields(const AppConfig*) {  // defined in its .cpp
//     static const auto fields = json_decode::Fields<AppConfig>("AppConfig")
//                                    .Field("OfflineDelay", &AppConfig::OfflineDelay)
//                                    .Field("HubMQTT", &AppConfig::HubMQTT);
//     return fields;
//   }
//
// Field types: bool, the integer types, float and double, std::string, std::vector, std::map
// with string keys, std::optional, nlohmann::json (kept as it is) and records with a table.
// Other types specialise `json_decode::Codec`.
//
// Type errors read like "json: cannot unmarshal string into Go struct field
// AppConfig.OfflineDelay of type int32": the innermost record, the path of field names from the
// top, and the field's type.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace json_decode {

using Json = nlohmann::json;

/// Where the decoder is: one frame per field entered, naming the record that holds the field.
/// Lives for one decode call; not shared between threads.
class Context {
 public:
  /// The error for a JSON value of the wrong kind met where a `type_name` was wanted.
  base::Error TypeError(const Json& value, std::string_view type_name) const;
  /// The error for a number that a `type_name` cannot hold; the text quotes the number.
  base::Error NumberError(const Json& number, std::string_view type_name) const;

  /// Enters a field for the lifetime of the returned guard.
  class Frame {
   public:
    Frame(Context& ctx, std::string_view record, std::string_view field) : ctx_(ctx) {
      ctx_.frames_.push_back({record, field});
    }
    ~Frame() { ctx_.frames_.pop_back(); }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

   private:
    Context& ctx_;
  };

 private:
  struct Entry {
    std::string_view record;
    std::string_view field;
  };
  base::Error Build(std::string value, std::string_view type_name) const;

  std::vector<Entry> frames_;
};

/// How a JSON value's kind is named in errors: "string", "number", "bool", "array", "object".
std::string_view KindName(const Json& value);

/// Parses JSON text; invalid text is an error value, never an exception.
base::Result<Json> Parse(std::string_view text);

/// The key of `object` that fills a field named `name` under the decoding rules: the exact key
/// if present, otherwise a key equal to it without regard to ASCII letter case (the last in
/// sorted order when several are, as for a record's fields). Nothing when none matches or
/// `object` is not an object.
std::optional<std::string> PickKey(const Json& object, std::string_view name);

template <typename T>
struct Codec;

template <typename T>
class Fields;

namespace detail {

/// The key matching of a field table, independent of the record type.
class FieldIndex {
 public:
  /// Adds a field name; returns its position.
  std::size_t Add(std::string name);
  std::size_t size() const { return names_.size(); }
  const std::string& name(std::size_t i) const { return names_[i]; }
  /// For each field, the value that fills it (nullptr when no key matches).
  void Match(const Json& object, std::vector<const Json*>& chosen) const;

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::size_t> exact_;
  std::unordered_map<std::string, std::size_t> folded_;  // first field wins a shared folding
};

template <typename T>
concept HasFields = requires(const T* p) {
  { JsonFields(p) } -> std::same_as<const Fields<T>&>;
};

template <typename T>
concept Decodable = requires(Context& ctx, const Json& v, T& out) {
  { Codec<T>::Decode(ctx, v, out) } -> std::same_as<base::Error>;
  { Codec<T>::TypeName() } -> std::convertible_to<std::string>;
};

}  // namespace detail

/// The field table of record type T: which key fills which member. Build it once (a function
/// static) and share it; decoding through it is thread-safe.
template <typename T>
class Fields {
 public:
  /// `type_name` is the record's name in error texts.
  explicit Fields(std::string type_name) : type_name_(std::move(type_name)) {}

  template <typename M>
  Fields& Field(std::string name, M T::*member) {
    static_assert(detail::Decodable<M>, "no json_decode::Codec for this member type");
    index_.Add(std::move(name));
    decoders_.push_back([member](Context& ctx, const Json& v, T& out) {
      return Codec<M>::Decode(ctx, v, out.*member);
    });
    return *this;
  }

  const std::string& type_name() const { return type_name_; }

  /// Decodes a JSON object into `out`, field by field in table order; stops at the first error.
  base::Error DecodeObject(Context& ctx, const Json& object, T& out) const {
    std::vector<const Json*> chosen;
    index_.Match(object, chosen);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (chosen[i] == nullptr) continue;
      Context::Frame frame(ctx, type_name_, index_.name(i));
      if (base::Error err = decoders_[i](ctx, *chosen[i], out)) return err;
    }
    return {};
  }

 private:
  std::string type_name_;
  detail::FieldIndex index_;
  std::vector<std::function<base::Error(Context&, const Json&, T&)>> decoders_;
};

/// Decodes `value` into `out` (a record, list, map or scalar that has a Codec).
template <typename T>
base::Error Decode(const Json& value, T& out) {
  static_assert(detail::Decodable<T>, "no json_decode::Codec for this type");
  Context ctx;
  return Codec<T>::Decode(ctx, value, out);
}

/// Parses `text` and decodes it into `out`. Nothing is decoded when the text is not valid JSON.
template <typename T>
base::Error DecodeText(std::string_view text, T& out) {
  base::Result<Json> parsed = Parse(text);
  if (!parsed) return parsed.error();
  return Decode(*parsed, out);
}

// ---- Codecs ---------------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static std::string TypeName() { return "bool"; }
  static base::Error Decode(Context& ctx, const Json& v, bool& out) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return ctx.TypeError(v, TypeName());
    out = v.get<bool>();
    return {};
  }
};

template <typename I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
         !std::is_same_v<I, char>) struct Codec<I> {
  static std::string TypeName() {
    std::string name = std::is_signed_v<I> ? "int" : "uint";
    return name + std::to_string(sizeof(I) * 8);
  }
  // Only integer literals fill an integer: "30.0" and "3e1" do not, as the rest of the hub's
  // software reads them.
  static base::Error Decode(Context& ctx, const Json& v, I& out) {
    if (v.is_null()) return {};
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return ctx.NumberError(v, TypeName());
      }
      out = static_cast<I>(u);
      return {};
    }
    if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<I>::max()) {
          return ctx.NumberError(v, TypeName());
        }
      } else {
        if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max()) {
          return ctx.NumberError(v, TypeName());
        }
      }
      out = static_cast<I>(i);
      return {};
    }
    if (v.is_number()) return ctx.NumberError(v, TypeName());
    return ctx.TypeError(v, TypeName());
  }
};

template <typename F>
requires std::is_floating_point_v<F>
struct Codec<F> {
  static std::string TypeName() { return sizeof(F) == 4 ? "float32" : "float64"; }
  static base::Error Decode(Context& ctx, const Json& v, F& out) {
    if (v.is_null()) return {};
    if (!v.is_number()) return ctx.TypeError(v, TypeName());
    const double d = v.get<double>();
    if constexpr (sizeof(F) < sizeof(double)) {
      if (d > std::numeric_limits<F>::max() || d < std::numeric_limits<F>::lowest()) {
        return ctx.NumberError(v, TypeName());
      }
    }
    out = static_cast<F>(d);
    return {};
  }
};

template <>
struct Codec<std::string> {
  static std::string TypeName() { return "string"; }
  static base::Error Decode(Context& ctx, const Json& v, std::string& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return ctx.TypeError(v, TypeName());
    out = v.get_ref<const std::string&>();
    return {};
  }
};

/// Any JSON value, kept as parsed.
template <>
struct Codec<Json> {
  static std::string TypeName() { return "interface {}"; }
  static base::Error Decode(Context&, const Json& v, Json& out) {
    out = v;
    return {};
  }
};

template <typename U, typename A>
struct Codec<std::vector<U, A>> {
  static std::string TypeName() { return "[]" + Codec<U>::TypeName(); }
  static base::Error Decode(Context& ctx, const Json& v, std::vector<U, A>& out) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return ctx.TypeError(v, TypeName());
    std::vector<U, A> items;
    items.reserve(v.size());
    for (const Json& e : v) {
      U item{};
      if (base::Error err = Codec<U>::Decode(ctx, e, item)) return err;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }
};

template <typename U, typename C, typename A>
struct Codec<std::map<std::string, U, C, A>> {
  static std::string TypeName() { return "map[string]" + Codec<U>::TypeName(); }
  // Keys are added to what the map holds already.
  static base::Error Decode(Context& ctx, const Json& v, std::map<std::string, U, C, A>& out) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return ctx.TypeError(v, TypeName());
    for (const auto& [key, e] : v.items()) {
      U item{};
      if (base::Error err = Codec<U>::Decode(ctx, e, item)) return err;
      out.insert_or_assign(key, std::move(item));
    }
    return {};
  }
};

template <typename U>
struct Codec<std::optional<U>> {
  static std::string TypeName() { return "*" + Codec<U>::TypeName(); }
  static base::Error Decode(Context& ctx, const Json& v, std::optional<U>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Codec<U>::Decode(ctx, v, *out);
  }
};

template <typename T>
requires detail::HasFields<T>
struct Codec<T> {
  static std::string TypeName() { return JsonFields(static_cast<const T*>(nullptr)).type_name(); }
  static base::Error Decode(Context& ctx, const Json& v, T& out) {
    if (v.is_null()) return {};
    const Fields<T>& fields = JsonFields(static_cast<const T*>(nullptr));
    if (!v.is_object()) return ctx.TypeError(v, fields.type_name());
    return fields.DecodeObject(ctx, v, out);
  }
};

}  // namespace json_decode
