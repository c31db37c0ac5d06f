#pragma once

// Reading single values out of raw JSON text, and writing JSON strings and numbers in the forms
// the bus and the hub core read. The bus envelope keeps some values as the exact text it
// received and reads top-level keys one by one, which a DOM cannot give; the reading side
// therefore works on spans of a document that `Validate` accepted first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace json_text {

enum class Kind { kInvalid, kString, kNumber, kObject, kArray, kBool, kNull };

/// The kind of a value from its first character; the text must be a value `Validate` accepted.
Kind KindOf(std::string_view value);

/// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsValidUtf8(std::string_view s);
/// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

/// A member of an object: the key as written, quotes included (see `ReadString`), and the value.
struct Member {
  std::string_view key;
  std::string_view value;
};

/// Whether `Validate` also checks the strings' UTF-8.
enum class Utf8 { kAssumed, kChecked };

/// What `Validate` with `Utf8::kChecked` answers at the first ill-formed UTF-8 sequence in a
/// string: the text wants `ToValidUtf8` and another look. Compared by identity.
extern const base::Error errIllFormedUtf8;

/// Checks that `doc` is exactly one JSON value (RFC 8259 grammar, any nesting depth, numbers of
/// any size) with nothing but white space around it. Expects well-formed UTF-8, unless `utf8`
/// asks for the check in the same pass: then an ill-formed sequence inside a string ends it with
/// `errIllFormedUtf8`, and one outside a string is an unexpected character, at the same byte as
/// in the repaired text. When the value is an object and `members` is given, its members are
/// appended there in document order, in the same pass.
base::Error Validate(std::string_view doc, std::vector<Member>* members = nullptr,
                     Utf8 utf8 = Utf8::kAssumed);

/// The end of the value that starts at `pos` in validated text (white space not skipped).
std::size_t SkipValue(std::string_view s, std::size_t pos);
/// The first position at or after `pos` that is not JSON white space.
std::size_t SkipSpace(std::string_view s, std::size_t pos);

/// Calls `f(key_text, value)` for each member of a validated object, in document order, until
/// it returns false. `key_text` is the key as written, quotes included (see `ReadString`).
template <typename F>
void ForEachMember(std::string_view object, F&& f) {
  if (KindOf(object) != Kind::kObject) return;
  std::size_t i = SkipSpace(object, 1);
  while (i < object.size() && object[i] == '"') {
    std::size_t key_end = SkipValue(object, i);
    std::string_view key = object.substr(i, key_end - i);
    i = SkipSpace(object, SkipSpace(object, key_end) + 1);  // past the colon
    std::size_t value_end = SkipValue(object, i);
    if (!f(key, object.substr(i, value_end - i))) return;
    i = SkipSpace(object, value_end);
    if (i >= object.size() || object[i] != ',') return;
    i = SkipSpace(object, i + 1);
  }
}

/// Calls `f(value)` for each element of a validated array, in order, until it returns false.
template <typename F>
void ForEachElement(std::string_view array, F&& f) {
  if (KindOf(array) != Kind::kArray) return;
  std::size_t i = SkipSpace(array, 1);
  while (i < array.size() && array[i] != ']') {
    std::size_t end = SkipValue(array, i);
    if (end == i) return;  // defensive: never loop on text that was not validated
    if (!f(array.substr(i, end - i))) return;
    i = SkipSpace(array, end);
    if (i >= array.size() || array[i] != ',') return;
    i = SkipSpace(array, i + 1);
  }
}

// Readers of one validated value. The errors name what was expected and quote the text.

/// A JSON string, unescaped.
base::Result<std::string> ReadString(std::string_view value);
/// A JSON number written as an integer (no fraction, no exponent) that fits 64 bits.
base::Result<std::int64_t> ReadInt(std::string_view value);
/// Any JSON number; one beyond the float64 range fails, one too small for it becomes zero.
base::Result<double> ReadFloat(std::string_view value);
/// true or false.
base::Result<bool> ReadBool(std::string_view value);

/// Which characters a JSON string escapes beyond the ones it must.
enum class Escape {
  kPlain,  // the bus envelope
  kHtml,   // the hub core's clients: also "<", ">", "&", U+2028 and U+2029, as \u003c …
};

/// The deepest nesting of arrays and objects in `text`, strings skipped. Any text is accepted.
std::size_t NestingDepth(std::string_view text);

/// The text of the value of the last member whose key (unescaped) is exactly `key`, in the
/// text of a JSON object that a parser has accepted; white space around the value is not part
/// of it. Nothing when there is no such member or the text is not an object.
std::optional<std::string_view> MemberText(std::string_view object_text, std::string_view key);

/// Appends `s` as a quoted JSON string; ill-formed UTF-8 is written as U+FFFD.
void AppendString(std::string& out, std::string_view s, Escape escape = Escape::kPlain);
/// Appends the shortest decimal text that reads back as `v`: plain digits, or exponent form
/// below 1e-6 and from 1e21 on (1e-7, 1e+21). False, and nothing written, for NaN and infinities.
bool AppendFloat(std::string& out, double v);

}  // namespace json_text
