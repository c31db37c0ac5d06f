/*
 * Turns the JSON configuration file into an AppConfig and starts logging from it. The start step
 * loads first, because the log level comes out of the file, then sets up the logger, then logs the
 * temperature limits. A failed load ends the step before the logger set-up is called, so the
 * caller gets the error back and has to report it.
 */
#include "config/configuration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/errno_text.hpp"
#include "base/gofmt.hpp"
#include "base/json_decode.hpp"
#include "logging/logger.hpp"

namespace config {
namespace {

base::Result<std::string> ReadFile(const std::string& path) {
  int fd;
  // A signal can interrupt open before it finishes: EINTR is retried, another errno ends the read.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Error::New("open " + path + ": " + base::ErrnoText(errno));

  std::string data;
  struct stat st {};
  // The size is only a hint that spares reallocations; if fstat fails or reports 0, ReadToEnd
  // still fills the string.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  if (const int err = base::ReadToEnd(fd, data)) {
    ::close(fd);
    return base::Error::New("read " + path + ": " + base::ErrnoText(err));
  }
  ::close(fd);
  return data;
}

}  // namespace

base::Error LoadConfig(AppConfig& cfg, const std::string& path) {
  base::Result<std::string> data = ReadFile(path);
  if (!data) return data.error();

  // Decode into a fresh record so a failed load leaves nothing half-filled behind.
  AppConfig loaded;
  if (base::Error err = json_decode::DecodeText(*data, loaded)) {
    return base::Errorf("unable to unmarshal configuration: %w", err);
  }
  cfg = std::move(loaded);
  return {};
}

void LogThresholds(const TemperatureThreshold& t) {
  logging::Infof("Temp High: %.1f", t.High);
  logging::Infof("Temp Low: %.1f", t.Low);
  logging::Infof("Temp CriticalHigh: %.1f", t.CriticalHigh);
  logging::Infof("Temp CriticalLow: %.1f", t.CriticalLow);
  logging::Infof("Temp Hysteresis: %.1f", t.Hysteresis);
}

base::Error configuration(AppConfig& cfg, const std::string& path,
                          const std::function<void(std::string_view level)>& setup_logger) {
  if (base::Error err = LoadConfig(cfg, path)) {
    return base::Errorf("<Startup> Failed to load config err: %w", err);
  }
  // Must run before LogThresholds so the limits go to the logger just set up. A High of 30 is
  // logged as "Temp High: 30.0".
  setup_logger(cfg.LogLevel);
  LogThresholds(cfg.TempSettings);
  return {};
}

base::Error configuration(AppConfig& cfg) {
  return configuration(cfg, std::string(kConfigPath), logging::SetupLogger);
}

}  // namespace config
