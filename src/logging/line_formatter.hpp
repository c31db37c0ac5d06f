#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.hpp"

namespace logging {

/// Lays out one log file line: local timestamp, level text, the message as given, then
/// " name=value" per field and a line feed. Stateless apart from its two settings; safe to
/// share between threads as long as nobody changes the settings.
struct LineFormatter {
  /// strftime layout of the local time: "01-05 09:07:03".
  std::string TimestampFormat = "%m-%d %H:%M:%S";
  /// Level texts indexed by level number; a level past the end prints "D".
  std::vector<std::string> LevelDesc = {"PANIC", "FATAL", "E", "W", "I", "D", "T", "?"};

  /// The bytes of the line for `entry`.
  std::string Format(const Entry& entry) const { return Format(entry, Timestamp(entry.time)); }
  /// The same line with its timestamp already laid out (by `Timestamp` of `entry.time`).
  std::string Format(const Entry& entry, std::string_view timestamp) const;

  /// The local time `time` as the line shows it; the same text for every instant of a second.
  std::string Timestamp(std::chrono::system_clock::time_point time) const;
};

}  // namespace logging
