/*
 * Reads identifiers and object values strictly, reporting bad numbers as errors and a missing
 * object as empty text.
 */
#include "notification/value_read.hpp"

#include <charconv>
#include <system_error>
#include <variant>

#include "base/gofmt.hpp"

namespace notification {

base::Result<int> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // std::from_chars accepts a minus but no plus, so the plus is removed by hand. The shorter
  // length shows that it was, and "+-5" is refused instead of being read as -5.
  if (digits.empty() || (digits.size() < text.size() && digits.front() == '-')) {
    return base::Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
  }
  int out = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, out);
  if (ec == std::errc::result_out_of_range) {
    return base::Errorf("strconv.Atoi: parsing %q: value out of range", text);
  }
  // Stopping before the end means trailing characters, as in "12x".
  if (ec != std::errc() || ptr != end) {
    return base::Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
  }
  return out;
}

std::string RawObjectValue(const korakit::KoraMessage& msg) {
  if (!msg.ValueObj.empty()) return msg.ValueObj;
  if (const auto* json = std::get_if<nlohmann::ordered_json>(&msg.Value)) return json->dump();
  return {};
}

}  // namespace notification
