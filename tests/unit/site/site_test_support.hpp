#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "support/clocks.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace site_test {

using testsupport::LogCapture;
using testsupport::LogLine;
using testsupport::ManualClock;

/// A private directory (removed at the end) whose files' times the test sets itself.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("ak-site") {}

  /// Moves every modification time in the tree an hour back, so that any later change —
  /// even within the file system's timestamp granularity — shows.
  void Age() const {
    const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& e : std::filesystem::recursive_directory_iterator(path())) {
      std::filesystem::last_write_time(e.path(), past);
    }
    std::filesystem::last_write_time(path(), past);
  }

  /// Gives `name` a modification time it never had before, like touch(1) but independent of
  /// the file system's timestamp granularity.
  void Touch(const std::string& name) {
    std::filesystem::last_write_time(path() / name, base_ + std::chrono::seconds(++touches_));
  }

 private:
  const std::filesystem::file_time_type base_ =
      std::filesystem::file_time_type::clock::now() - std::chrono::minutes(30);
  int touches_ = 0;
};

}  // namespace site_test
