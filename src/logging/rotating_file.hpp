#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace logging {

/// Wall-clock source for rotation names and the age rule; tests inject a fixed or stepping one.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::int64_t kMaxLogSize = 5 * 1048576;
inline constexpr int kMaxLogBackups = 5;
inline constexpr std::chrono::hours kMaxLogAge{31 * 24};

struct RotatingFileOptions {
  std::string path;
  std::int64_t max_size = kMaxLogSize;
  /// Rotated files kept beyond the live one; 0 keeps all.
  int max_backups = kMaxLogBackups;
  /// Rotated files whose name time is older than this are deleted; zero keeps all.
  std::chrono::hours max_age = kMaxLogAge;
  /// Null means the system clock.
  WallClock clock;
};

/// A log file that is moved aside under a time-stamped name before a write would take it past
/// `max_size`, keeping the newest `max_backups` rotated files younger than `max_age`.
/// The file is opened on the first write and held open between writes; each line goes out in
/// one write call. Not thread-safe: the logger calls it under its own lock.
class RotatingFile {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  /// Appends `data` whole, rotating first when it would not fit. On failure nothing of the
  /// line is promised to have reached the file.
  base::Error Write(std::string_view data);

  /// Moves the current file aside (if any), starts a new one and deletes expired rotated files.
  base::Error Rotate();

  /// The rotated name for a rotation at `t`: base name, "-", UTC time with milliseconds, then
  /// the extension (amber-kite-2024-05-01T13-45-10.123.log).
  static std::string BackupName(std::string_view path, std::chrono::system_clock::time_point t);

  /// The UTC time in a rotated file's name (just the file name, no directory), or nothing when
  /// the name is not one of this log's rotated files.
  static std::optional<std::chrono::system_clock::time_point> BackupTime(
      std::string_view path, std::string_view file_name);

 private:
  base::Error OpenExistingOrNew(std::size_t write_len);
  base::Error OpenNew();
  void Cleanup();
  void Close();
  std::chrono::system_clock::time_point Now() const;

  RotatingFileOptions options_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

}  // namespace logging
