#pragma once

// A printf that speaks the verbs of the service's log and error formats (%s %d %v %+v %T %t %q
// %f %x %w %% with flags, width and precision) and prints values in Go's default text forms:
// maps as map[k:v ...] with sorted keys, lists as [a b], records as {a b} or {Name:a Other:b}.
//
// A record opts in with two functions found by argument-dependent lookup:
//   void go_text(std::string& out, const T& value, bool plus);   // plus: %+v
//   std::string go_type_name(const T&);                          // %T
// `StructWriter` builds the {…} form field by field.

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace gofmt {

enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kOther };

/// One argument seen through the verbs; points at the caller's value, so it lives only for
/// the duration of the call that renders it.
struct Arg {
  Kind kind = Kind::kOther;
  const void* ptr = nullptr;
  void (*text)(std::string& out, const void* ptr, bool plus) = nullptr;
  std::string (*type_name)(const void* ptr) = nullptr;
  // Filled for the scalar kinds so numeric verbs need no further dispatch.
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string_view s;
  const base::Error* err = nullptr;
};

/// Renders `format` with `args`; the index of the argument taken by the first %w is stored in
/// `wrapped` when it is not null (or -1 when there was none).
std::string Render(std::string_view format, std::span<const Arg> args, int* wrapped = nullptr);

/// Go's %v form of a float64 (strconv 'g' with the shortest exact digits).
void AppendFloat(std::string& out, double v);
/// Go's %v form of a float32.
void AppendFloat32(std::string& out, float v);

template <typename T, typename Enable = void>
struct Printer;

namespace detail {
template <typename T>
concept HasGoText = requires(std::string& out, const T& v) {
  go_text(out, v, true);
  { go_type_name(v) } -> std::convertible_to<std::string>;
};

template <typename T>
using Bare = std::remove_cvref_t<T>;
}  // namespace detail

/// Appends the %v (or %+v) text of `v`.
template <typename T>
void AppendText(std::string& out, const T& v, bool plus = false) {
  Printer<detail::Bare<T>>::text(out, v, plus);
}

/// The %v text of `v`.
template <typename T>
std::string ToText(const T& v, bool plus = false) {
  std::string out;
  AppendText(out, v, plus);
  return out;
}

/// The %T text of `v`.
template <typename T>
std::string TypeName(const T& v) {
  return Printer<detail::Bare<T>>::type_name(v);
}

template <typename T>
Arg MakeArg(const T& v) {
  using P = Printer<detail::Bare<T>>;
  Arg a;
  a.ptr = &v;
  a.text = [](std::string& out, const void* p, bool plus) {
    P::text(out, *static_cast<const detail::Bare<T>*>(p), plus);
  };
  a.type_name = [](const void* p) { return P::type_name(*static_cast<const detail::Bare<T>*>(p)); };
  P::fill(a, v);
  return a;
}

/// printf with Go's verbs. Never pass outside text as the format.
template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Render(format, {});
  } else {
    const Arg list[] = {MakeArg(args)...};
    return Render(format, list);
  }
}

/// Builds a record's {a b} or {Name:a Other:b} text.
class StructWriter {
 public:
  StructWriter(std::string& out, bool plus) : out_(out), plus_(plus) { out_ += '{'; }
  template <typename V>
  StructWriter& Field(std::string_view name, const V& v) {
    if (!first_) out_ += ' ';
    first_ = false;
    if (plus_) {
      out_ += name;
      out_ += ':';
    }
    AppendText(out_, v, plus_);
    return *this;
  }
  void Done() { out_ += '}'; }

 private:
  std::string& out_;
  bool plus_;
  bool first_ = true;
};

// ---- Printers for the standard types -------------------------------------------------------

template <typename T>
struct Printer<T, std::enable_if_t<std::is_same_v<T, bool>>> {
  static void text(std::string& out, bool v, bool) { out += v ? "true" : "false"; }
  static std::string type_name(bool) { return "bool"; }
  static void fill(Arg& a, bool v) {
    a.kind = Kind::kBool;
    a.b = v;
  }
};

template <typename T>
struct Printer<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                   !std::is_same_v<T, char>>> {
  static void text(std::string& out, T v, bool) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
  static std::string type_name(T) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return "int8";
      if constexpr (sizeof(T) == 2) return "int16";
      if constexpr (std::is_same_v<T, int>) return "int";
      if constexpr (sizeof(T) == 4) return "int32";
      return "int64";
    } else {
      if constexpr (sizeof(T) == 1) return "uint8";
      if constexpr (sizeof(T) == 2) return "uint16";
      if constexpr (std::is_same_v<T, unsigned>) return "uint";
      if constexpr (sizeof(T) == 4) return "uint32";
      return "uint64";
    }
  }
  static void fill(Arg& a, T v) {
    if constexpr (std::is_signed_v<T>) {
      a.kind = Kind::kInt;
      a.i = v;
    } else {
      a.kind = Kind::kUint;
      a.u = v;
    }
  }
};

template <>
struct Printer<char> {
  static void text(std::string& out, char v, bool) { out += std::to_string(int{v}); }
  static std::string type_name(char) { return "int32"; }
  static void fill(Arg& a, char v) {
    a.kind = Kind::kInt;
    a.i = v;
  }
};

template <>
struct Printer<double> {
  static void text(std::string& out, double v, bool) { AppendFloat(out, v); }
  static std::string type_name(double) { return "float64"; }
  static void fill(Arg& a, double v) {
    a.kind = Kind::kFloat;
    a.f = v;
  }
};

template <>
struct Printer<float> {
  static void text(std::string& out, float v, bool) { AppendFloat32(out, v); }
  static std::string type_name(float) { return "float32"; }
  static void fill(Arg& a, float v) {
    a.kind = Kind::kFloat;
    a.f = v;
  }
};

template <typename T>
struct Printer<T, std::enable_if_t<std::is_convertible_v<const T&, std::string_view> &&
                                   !detail::HasGoText<T>>> {
  static void text(std::string& out, std::string_view v, bool) { out += v; }
  static std::string type_name(const T&) { return "string"; }
  static void fill(Arg& a, const T& v) {
    a.kind = Kind::kString;
    a.s = std::string_view(v);
  }
};

template <>
struct Printer<base::Error> {
  static void text(std::string& out, const base::Error& e, bool) {
    out += e ? std::string_view(e.text()) : std::string_view("<nil>");
  }
  static std::string type_name(const base::Error& e) { return e ? "*errors.errorString" : "<nil>"; }
  static void fill(Arg& a, const base::Error& e) {
    a.kind = Kind::kError;
    a.err = &e;
  }
};

template <typename T>
struct Printer<std::optional<T>> {
  static void text(std::string& out, const std::optional<T>& v, bool plus) {
    if (!v) {
      out += "<nil>";
      return;
    }
    out += '&';
    AppendText(out, *v, plus);
  }
  static std::string type_name(const std::optional<T>& v) {
    return "*" + (v ? TypeName(*v) : Printer<T>::type_name(T{}));
  }
  static void fill(Arg&, const std::optional<T>&) {}
};

template <typename T>
struct Printer<std::vector<T>> {
  static void text(std::string& out, const std::vector<T>& v, bool plus) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendText(out, e, plus);
    }
    out += ']';
  }
  static std::string type_name(const std::vector<T>&) { return "[]" + Printer<T>::type_name(T{}); }
  static void fill(Arg&, const std::vector<T>&) {}
};

namespace detail {
template <typename M>
void AppendMap(std::string& out, const M& m, bool plus) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    AppendText(out, k, plus);
    out += ':';
    AppendText(out, v, plus);
  }
  out += ']';
}
}  // namespace detail

template <typename K, typename V, typename C, typename A>
struct Printer<std::map<K, V, C, A>> {
  static void text(std::string& out, const std::map<K, V, C, A>& m, bool plus) {
    detail::AppendMap(out, m, plus);
  }
  static std::string type_name(const std::map<K, V, C, A>&) {
    return "map[" + Printer<K>::type_name(K{}) + "]" + Printer<V>::type_name(V{});
  }
  static void fill(Arg&, const std::map<K, V, C, A>&) {}
};

template <typename K, typename V, typename H, typename E, typename A>
struct Printer<std::unordered_map<K, V, H, E, A>> {
  // Go prints maps with sorted keys.
  static void text(std::string& out, const std::unordered_map<K, V, H, E, A>& m, bool plus) {
    std::map<K, const V*> sorted;
    for (const auto& [k, v] : m) sorted.emplace(k, &v);
    out += "map[";
    bool first = true;
    for (const auto& [k, v] : sorted) {
      if (!first) out += ' ';
      first = false;
      AppendText(out, k, plus);
      out += ':';
      AppendText(out, *v, plus);
    }
    out += ']';
  }
  static std::string type_name(const std::unordered_map<K, V, H, E, A>&) {
    return "map[" + Printer<K>::type_name(K{}) + "]" + Printer<V>::type_name(V{});
  }
  static void fill(Arg&, const std::unordered_map<K, V, H, E, A>&) {}
};

template <typename T>
struct Printer<T, std::enable_if_t<detail::HasGoText<T>>> {
  static void text(std::string& out, const T& v, bool plus) { go_text(out, v, plus); }
  static std::string type_name(const T& v) { return go_type_name(v); }
  static void fill(Arg& a, const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      a.kind = Kind::kString;
      a.s = std::string_view(v);
    }
  }
};

}  // namespace gofmt

namespace base {

/// Go's fmt.Errorf: the text is the rendered format; the argument of a %w verb becomes the
/// wrapped cause, so `Is` finds a sentinel through any number of wrappings.
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  int wrapped = -1;
  std::string text;
  if constexpr (sizeof...(A) == 0) {
    text = gofmt::Render(format, {}, &wrapped);
    return Error::New(std::move(text));
  } else {
    const gofmt::Arg list[] = {gofmt::MakeArg(args)...};
    text = gofmt::Render(format, list, &wrapped);
    Error cause;
    if (wrapped >= 0 && list[wrapped].kind == gofmt::Kind::kError) cause = *list[wrapped].err;
    return Error::Wrap(std::move(text), std::move(cause));
  }
}

}  // namespace base
