#pragma once

// A recording of the bus, as `mosquitto_sub -v -F '%U %t %p'` writes it: one message a line,
// its arrival time (seconds since the epoch with a fraction), its topic and its payload,
// separated by single spaces. A line whose topic is "hubcore" carries a hub core frame instead
// (the JSON text the hub core simulator's script takes).
//
// A payload can also be written in hex, as `mosquitto_sub -v -F '%U %t %x'` writes it: %p
// writes the bytes as they are, and a compressed ("j1c1") payload, or anything with a line
// break in it, does not survive that. Each line is read on its own, so a recording may mix the
// two: a payload field that is an even number of hex digits (either case), and nothing else,
// is hex and stands for the bytes it spells; any other payload field is the payload itself.
// What the bus carries cannot be mistaken: a KORA envelope is a JSON object and starts with
// "{", and a hub core line with "{" or "!", neither of which is a hex digit. Only a payload
// that is no envelope at all could be (a bare 42 recorded with %p reads as the byte "B"); the
// service does not read such a payload either way.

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
  std::string payload;  // may be empty; the bytes themselves when the line had them in hex
  friend bool operator==(const CaptureLine&, const CaptureLine&) = default;
};

/// Parses one line (without its line break; a trailing "\r" is ignored). Nothing for a blank
/// line or a comment ("#" first); an error naming what is wrong for a line that is not
/// "TIME TOPIC[ PAYLOAD]" with TIME as "SECONDS[.FRACTION]" between 1970 and 2262. A PAYLOAD
/// of hex digits, two for each byte, gives the bytes (see above).
std::optional<base::Result<CaptureLine>> ParseCaptureLine(std::string_view line);

/// Reads `in` to its end: `take` gets every message in order, `bad` the number (from 1) and
/// the error of every malformed line, which is skipped.
void ReadCapture(std::istream& in, const std::function<void(CaptureLine)>& take,
                 const std::function<void(std::size_t line, const base::Error&)>& bad);

}  // namespace replay
