#pragma once

// Finding the exact text of a member value inside JSON text. The hub core's "param" and
// "changes" are kept as the text received, which a parsed document cannot give back, so the
// decoder locates them in the frame text after the parser has accepted it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tesselkit/model/values.hpp"

namespace tesselkit::model::rawjson {

/// Frames nested deeper than this are refused. Copying, printing and writing the untyped
/// values of a record recurse once per level on fixed-size thread stacks; real hub data nests
/// a handful of levels.
inline constexpr std::size_t kMaxDepth = 1000;

/// The deepest nesting of arrays and objects in `text`, strings skipped. Any text is accepted.
std::size_t NestingDepth(std::string_view text);

/// The key of `object` that fills a field named `name` under the decoding rules: the exact key
/// if present, otherwise a key equal to it without regard to ASCII letter case (the last in
/// sorted order when several are). Nothing when none matches or `object` is not an object.
std::optional<std::string> PickKey(const Json& object, std::string_view name);

/// The text of the value of the last member whose key (unescaped) is exactly `key`, in the
/// text of a JSON object that the parser has accepted; white space around the value is not
/// part of it. Nothing when there is no such member or the text is not an object.
std::optional<std::string_view> MemberText(std::string_view object_text, std::string_view key);

}  // namespace tesselkit::model::rawjson
