#include "logging/line_formatter.hpp"

#include <ctime>

namespace logging {

std::string LineFormatter::Format(const Entry& entry) const {
  std::time_t t = std::chrono::system_clock::to_time_t(entry.time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[128];
  std::size_t stamp_len = std::strftime(stamp, sizeof stamp, TimestampFormat.c_str(), &tm);

  auto index = static_cast<long>(entry.level);
  const std::string level = index >= 0 && index < static_cast<long>(LevelDesc.size())
                                ? LevelDesc[static_cast<std::size_t>(index)]
                                : std::string("D");

  std::string line;
  line.reserve(stamp_len + level.size() + entry.message.size() + 3);
  line.append(stamp, stamp_len);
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
