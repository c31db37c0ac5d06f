#pragma once

// Decimal text from apps and reports read as a signed 32-bit integer.

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "base/gofmt.hpp"

namespace timeline {

/// Decimal digits with an optional sign, nothing else (no blanks, no fraction); the error names
/// the text and whether it was malformed or too large.
inline base::Result<std::int32_t> ParseInt32(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool syntax_ok = !digits.empty();
  for (std::size_t i = 0; syntax_ok && i < digits.size(); ++i) {
    const char c = digits[i];
    syntax_ok = (c >= '0' && c <= '9') || (i == 0 && c == '-' && text.front() != '+');
  }
  if (syntax_ok && digits == "-") syntax_ok = false;
  if (!syntax_ok) return base::Errorf("parsing %q: invalid syntax", text);
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range)
    return base::Errorf("parsing %q: value out of range", text);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return base::Errorf("parsing %q: invalid syntax", text);
  }
  return value;
}

}  // namespace timeline
