#pragma once

// A recording of the bus, as `mosquitto_sub -v -F '%U %t %p'` writes it: one message a line,
// its arrival time (seconds since the epoch with a fraction), its topic and its payload,
// separated by single spaces. A line whose topic is "hubcore" carries a hub core frame instead
// (the JSON text the hub core simulator's script takes).

#include <chrono>
#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace replay {

/// The topic that marks a hub core frame.
inline constexpr std::string_view kHubCoreTopic = "hubcore";

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

/// One message of a capture.
struct CaptureLine {
  Time at;
  std::string topic;
  std::string payload;  // may be empty
  friend bool operator==(const CaptureLine&, const CaptureLine&) = default;
};

/// Parses one line (without its line break; a trailing "\r" is ignored). Nothing for a blank
/// line or a comment ("#" first); an error naming what is wrong for a line that is not
/// "TIME TOPIC[ PAYLOAD]" with TIME as "SECONDS[.FRACTION]" between 1970 and 2262.
std::optional<base::Result<CaptureLine>> ParseCaptureLine(std::string_view line);

/// Reads `in` to its end: `take` gets every message in order, `bad` the number (from 1) and
/// the error of every malformed line, which is skipped.
void ReadCapture(std::istream& in, const std::function<void(CaptureLine)>& take,
                 const std::function<void(std::size_t line, const base::Error&)>& bad);

}  // namespace replay
