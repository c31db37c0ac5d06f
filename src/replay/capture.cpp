/*
 * Turns recorded lines into timed messages, so that one bad line does not end the reading.
 * ReadCapture hands each line to ParseCaptureLine, which gives nothing for a line to skip, an
 * error, or a message. ParseCaptureLine cuts the line at its first two spaces, passes the first
 * field to ParseTime, and tries the payload as hex through FromHex before keeping it as written.
 */
#include "replay/capture.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace replay {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "SECONDS[.FRACTION]": at most nine digits of fraction, as mosquitto_sub's %U writes them.
base::Result<Time> ParseTime(std::string_view text) {
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty()) return base::Error::New("no time");
  if (dot != std::string_view::npos && fraction.empty()) {
    return base::Error::New("time \"" + std::string(text) + "\" ends in its point");
  }
  // Nanoseconds since the epoch fit 63 bits until 2262.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  std::int64_t seconds = 0;
  for (char c : whole) {
    // A minus sign is no digit either, so a time before 1970 cannot be written.
    if (!IsDigit(c)) return base::Error::New("time \"" + std::string(text) + "\" is not a number");
    seconds = seconds * 10 + (c - '0');
    // Tested after each digit, so that neither the next multiplication by ten nor the final
    // conversion to nanoseconds can overflow.
    if (seconds >= kMaxSeconds) {
      return base::Error::New("time \"" + std::string(text) + "\" is beyond 2262");
    }
  }
  if (fraction.size() > 9) {
    return base::Error::New("time \"" + std::string(text) + "\" has more than nine decimals");
  }
  std::int64_t nanos = 0;
  // Missing digits count as zeros: "1.5" has the fraction 500000000 ns, not 5.
  for (std::size_t i = 0; i < 9; ++i) {
    const char c = i < fraction.size() ? fraction[i] : '0';
    if (!IsDigit(c)) return base::Error::New("time \"" + std::string(text) + "\" is not a number");
    nanos = nanos * 10 + (c - '0');
  }
  return Time(std::chrono::nanoseconds(seconds * 1'000'000'000 + nanos));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a payload that mosquitto_sub's %x wrote; nothing for one written as it was.
std::optional<std::string> FromHex(std::string_view text) {
  // "4142" gives the bytes "AB", while "414" has an odd length and stays as written.
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

}  // namespace

std::optional<base::Result<CaptureLine>> ParseCaptureLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
  if (line.front() == '#') return std::nullopt;

  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) {
    return base::Result<CaptureLine>(base::Error::New("no topic after the time"));
  }
  auto at = ParseTime(line.substr(0, first));
  if (!at) return base::Result<CaptureLine>(at.error());

  const std::string_view rest = line.substr(first + 1);
  const std::size_t second = rest.find(' ');
  CaptureLine out;
  out.at = *at;
  out.topic = std::string(rest.substr(0, second));
  // Later spaces belong to the payload. Without a second space the payload stays empty, which is
  // still a valid message.
  if (second != std::string_view::npos) {
    const std::string_view payload = rest.substr(second + 1);
    std::optional<std::string> bytes = FromHex(payload);
    out.payload = bytes ? std::move(*bytes) : std::string(payload);
  }
  // Two spaces after the time lead here: the second is found at position 0 and the topic comes out
  // empty.
  if (out.topic.empty())
    return base::Result<CaptureLine>(base::Error::New("no topic after the time"));
  return base::Result<CaptureLine>(std::move(out));
}

void ReadCapture(std::istream& in, const std::function<void(CaptureLine)>& take,
                 const std::function<void(std::size_t line, const base::Error&)>& bad) {
  std::string text;
  std::size_t number = 0;
  while (std::getline(in, text)) {
    ++number;
    auto parsed = ParseCaptureLine(text);
    // Blank lines and comments are passed over after being counted, so the numbers given to `bad`
    // match the lines of the recording.
    if (!parsed) continue;
    if (!parsed->ok()) {
      bad(number, parsed->error());
      continue;
    }
    take(std::move(parsed->value()));
  }
}

}  // namespace replay
