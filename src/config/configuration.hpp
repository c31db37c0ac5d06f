#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"

namespace config {

inline constexpr std::string_view kConfigPath = "/var/lib/brevant/amber-kite/config.json";

/// Reads the file at `path` and decodes it into `cfg`. A read failure comes back unchanged
/// ("open <path>: no such file or directory"); invalid content as "unable to unmarshal
/// configuration: …". On failure `cfg` keeps what it held.
base::Error LoadConfig(AppConfig& cfg, const std::string& path);

/// Writes the five "Temp …" info lines, one decimal each.
void LogThresholds(const TemperatureThreshold& t);

/// The start step: loads the fixed configuration file, switches logging to the log file at
/// the configured level, then logs the temperature limits.
base::Error configuration(AppConfig& cfg);

/// `configuration` with the file and the logger set-up given, so tests stay off the fixed
/// paths.
base::Error configuration(AppConfig& cfg, const std::string& path,
                          const std::function<void(std::string_view level)>& setup_logger);

}  // namespace config
