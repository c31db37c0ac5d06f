#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/gofmt.hpp"

namespace logging {

/// Lower is more severe; a line is written when its level is at or below the threshold.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

/// A named value attached to a line, already in its default text form.
struct Field {
  std::string name;
  std::string value;
};

template <typename V>
Field F(std::string name, const V& value) {
  return Field{std::move(name), gofmt::ToText(value)};
}

/// One log entry as the formatter sees it.
struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Field> fields;
};

/// The level for a name from the configuration, matched without regard to letter case;
/// nothing when the name is not known.
std::optional<Level> ParseLevel(std::string_view name);

/// Switches the process-wide logger from the standard error stream to the rotating log file,
/// at the named threshold (debug when the name is not known). Cannot fail.
void SetupLogger(std::string_view level_name);

/// The fixed path `SetupLogger` writes to.
inline constexpr const char* kLogFilePath = "/var/log/brevant/amber-kite/amber-kite.log";

/// `SetupLogger` with another log file path, for tests and for running outside the hub.
void SetupLoggerAt(std::string_view level_name, const std::string& path);

/// True when a line at `level` would be written; lets callers skip rendering.
bool Enabled(Level level);

/// Writes one line under the logger's lock. A fatal line ends the process with status 1.
void Write(Level level, std::string message, std::vector<Field> fields = {});

template <typename... A>
void Logf(Level level, std::string_view format, const A&... args) {
  if (!Enabled(level)) return;
  Write(level, gofmt::Sprintf(format, args...));
}

template <typename... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... args) {
  Write(Level::kFatal, gofmt::Sprintf(format, args...));
  __builtin_unreachable();
}
template <typename... A>
void Errorf(std::string_view format, const A&... args) {
  Logf(Level::kError, format, args...);
}
template <typename... A>
void Warnf(std::string_view format, const A&... args) {
  Logf(Level::kWarning, format, args...);
}
template <typename... A>
void Infof(std::string_view format, const A&... args) {
  Logf(Level::kInfo, format, args...);
}
template <typename... A>
void Debugf(std::string_view format, const A&... args) {
  Logf(Level::kDebug, format, args...);
}
template <typename... A>
void Tracef(std::string_view format, const A&... args) {
  Logf(Level::kTrace, format, args...);
}

/// Where lines go; the seam tests use to capture lines without touching the fixed paths.
class Sink {
 public:
  virtual ~Sink() = default;
  /// Formats and stores one entry; called under the logger's lock.
  virtual void Emit(const Entry& entry) = 0;
};

/// Replaces the destination and threshold (tests; `SetupLogger` in production). The logger
/// keeps the sink until it is replaced again.
void SetSink(std::unique_ptr<Sink> sink, Level threshold);

}  // namespace logging
