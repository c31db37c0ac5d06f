#pragma once

// One table per hub core record drives all three forms of it: decoding (through a
// json_decode::Fields table), writing JSON (keys in table order, the leave-out-when-empty rule)
// and the %v/%+v text (fields in table order, Go's field names). A record opts in by declaring
//
//   const RecordTable<Device>& RecordTableOf(const Device*);
//
// in this namespace; JsonFields, go_text and go_type_name then come from the templates below.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/gofmt.hpp"
#include "base/json_decode.hpp"
#include "tesselkit/model/values.hpp"

namespace tesselkit::model {

/// Whether a key is written when its field holds the empty value (false, 0, "", null, an
/// empty list or map). Records are never empty: a nested record is always written.
enum class Omit { kNever, kWhenEmpty };

template <typename T>
class RecordTable;

namespace detail {
template <typename T>
concept HasRecordTable = requires(const T* p) {
  { RecordTableOf(p) } -> std::same_as<const RecordTable<T>&>;
};
}  // namespace detail

// ---- JSON forms of the field kinds -----------------------------------------------------------

inline OrderedJson ToJsonValue(const std::string& v) { return OrderedJson(v); }
inline OrderedJson ToJsonValue(bool v) { return OrderedJson(v); }
inline OrderedJson ToJsonValue(std::int32_t v) { return OrderedJson(v); }
inline OrderedJson ToJsonValue(double v) { return OrderedJson(v); }

template <typename T>
requires detail::HasRecordTable<T> OrderedJson ToJsonValue(const T& v);

// An empty list or map is written as null, the form of a list or map that was never filled.
template <typename T>
OrderedJson ToJsonValue(const std::vector<T>& v) {
  if (v.empty()) return OrderedJson();
  OrderedJson out = OrderedJson::array();
  for (const T& e : v) out.push_back(ToJsonValue(e));
  return out;
}

template <typename V>
OrderedJson ToJsonValue(const std::map<std::string, V>& m) {
  if (m.empty()) return OrderedJson();
  OrderedJson out = OrderedJson::object();
  for (const auto& [k, e] : m) out[k] = ToJsonValue(e);
  return out;
}

inline bool IsEmptyValue(const std::string& v) { return v.empty(); }
inline bool IsEmptyValue(bool v) { return !v; }
inline bool IsEmptyValue(std::int32_t v) { return v == 0; }
inline bool IsEmptyValue(double v) { return v == 0; }
inline bool IsEmptyValue(const Timestamp&) { return false; }
template <typename T>
bool IsEmptyValue(const std::vector<T>& v) {
  return v.empty();
}
template <typename V>
bool IsEmptyValue(const std::map<std::string, V>& m) {
  return m.empty();
}
template <typename T>
requires detail::HasRecordTable<T>
bool IsEmptyValue(const T&) { return false; }

// ---- The table -------------------------------------------------------------------------------

/// The fields of record type T in declaration order. Built once (a function static) and
/// read-only afterwards; safe to use from any thread.
template <typename T>
class RecordTable {
 public:
  /// `name` is the record's type name as errors and %T print it (without the package).
  explicit RecordTable(std::string name) : name_(name), fields_(std::move(name)) {}

  /// A field exchanged with the hub core under `key`.
  template <typename M>
  RecordTable& Key(std::string go_name, std::string key, M T::*member, Omit omit = Omit::kNever) {
    fields_.Field(key, member);
    return KeyDecodedApart(std::move(go_name), std::move(key), member, omit);
  }

  /// A field exchanged under `key` that the frame decoding fills by its own rules (a message,
  /// a raw text); written and printed like any other, left out of the field table.
  template <typename M>
  RecordTable& KeyDecodedApart(std::string go_name, std::string key, M T::*member,
                               Omit omit = Omit::kNever) {
    Entry e;
    e.go_name = std::move(go_name);
    e.encode = [key = std::move(key), member, omit](OrderedJson& out, const T& v) {
      if (omit == Omit::kWhenEmpty && IsEmptyValue(v.*member)) return;
      out[key] = ToJsonValue(v.*member);
    };
    e.print = [member](gofmt::StructWriter& w, std::string_view name, const T& v) {
      w.Field(name, v.*member);
    };
    entries_.push_back(std::move(e));
    return *this;
  }

  /// A field that is not part of the JSON exchanged with the hub core; printed only.
  template <typename M>
  RecordTable& Unkeyed(std::string go_name, M T::*member) {
    Entry e;
    e.go_name = std::move(go_name);
    e.print = [member](gofmt::StructWriter& w, std::string_view name, const T& v) {
      w.Field(name, v.*member);
    };
    entries_.push_back(std::move(e));
    return *this;
  }

  const std::string& name() const { return name_; }
  const json_decode::Fields<T>& fields() const { return fields_; }

  OrderedJson Encode(const T& v) const {
    OrderedJson out = OrderedJson::object();
    for (const Entry& e : entries_) {
      if (e.encode) e.encode(out, v);
    }
    return out;
  }

  void Print(std::string& out, const T& v, bool plus) const {
    gofmt::StructWriter w(out, plus);
    for (const Entry& e : entries_) e.print(w, e.go_name, v);
    w.Done();
  }

 private:
  struct Entry {
    std::string go_name;
    std::function<void(OrderedJson&, const T&)> encode;  // empty for unkeyed fields
    std::function<void(gofmt::StructWriter&, std::string_view, const T&)> print;
  };
  std::string name_;
  json_decode::Fields<T> fields_;
  std::vector<Entry> entries_;
};

template <typename T>
requires detail::HasRecordTable<T> OrderedJson ToJsonValue(const T& v) {
  return RecordTableOf(&v).Encode(v);
}

// Hooks found by argument-dependent lookup for every record with a table.

template <typename T>
requires detail::HasRecordTable<T>
const json_decode::Fields<T>& JsonFields(const T* p) { return RecordTableOf(p).fields(); }

template <typename T>
requires detail::HasRecordTable<T>
void go_text(std::string& out, const T& v, bool plus) { RecordTableOf(&v).Print(out, v, plus); }

template <typename T>
requires detail::HasRecordTable<T> std::string go_type_name(const T& v) {
  return "model." + RecordTableOf(&v).name();
}

}  // namespace tesselkit::model
