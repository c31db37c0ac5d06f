/*
 * Builds one log line: timestamp, level, message, then the fields as name=value, ended by a
 * newline. Format takes the timestamp as ready text, which Timestamp can produce.
 */
#include "logging/line_formatter.hpp"

#include <ctime>

namespace logging {

std::string LineFormatter::Timestamp(std::chrono::system_clock::time_point time) const {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[128];
  // strftime returns 0 when the text does not fit in 128 bytes, which yields an empty timestamp.
  std::size_t stamp_len = std::strftime(stamp, sizeof stamp, TimestampFormat.c_str(), &tm);
  return std::string(stamp, stamp_len);
}

std::string LineFormatter::Format(const Entry& entry, std::string_view timestamp) const {
  auto index = static_cast<long>(entry.level);
  static const std::string kUnknown = "D";
  // A level outside LevelDesc, negative included, prints as "D".
  const std::string& level = index >= 0 && index < static_cast<long>(LevelDesc.size())
                                 ? LevelDesc[static_cast<std::size_t>(index)]
                                 : kUnknown;

  std::string line;
  line.reserve(timestamp.size() + level.size() + entry.message.size() + 3);
  line.append(timestamp);
  line += ' ';
  line += level;
  line += ' ';
  line += entry.message;
  for (const auto& f : entry.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  line += '\n';
  return line;
}

}  // namespace logging
