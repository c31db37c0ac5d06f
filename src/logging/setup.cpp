#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "logging/line_formatter.hpp"
#include "logging/logger.hpp"
#include "logging/rotating_file.hpp"

namespace logging {
namespace {

// The log file phase: each line is formatted and written while the logger's lock is held, so
// lines never interleave and a rotation never splits one.
class FileSink final : public Sink {
 public:
  FileSink(LineFormatter formatter, RotatingFileOptions options)
      : formatter_(std::move(formatter)), file_(std::move(options)) {}

  void Emit(const Entry& entry) override {
    base::Error err = file_.Write(formatter_.Format(entry, Timestamp(entry.time)));
    if (!err) return;
    // The line is lost; the service goes on.
    std::string text = gofmt::Sprintf("Failed to write to log, %v\n", err);
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  }

 private:
  // A busy second writes many lines: its local time is laid out once. Emit runs under the
  // logger's lock, which guards these two as well.
  const std::string& Timestamp(std::chrono::system_clock::time_point time) {
    const auto second = std::chrono::floor<std::chrono::seconds>(time);
    if (second != stamp_second_) {
      stamp_ = formatter_.Timestamp(second);
      stamp_second_ = second;
    }
    return stamp_;
  }

  LineFormatter formatter_;
  std::chrono::sys_seconds stamp_second_{std::chrono::seconds::min()};
  std::string stamp_;
  RotatingFile file_;
};

}  // namespace

void SetupLogger(std::string_view level_name) { SetupLoggerAt(level_name, kLogFilePath); }

void SetupLoggerAt(std::string_view level_name, const std::string& path) {
  Level threshold = ParseLevel(level_name).value_or(Level::kDebug);
  RotatingFileOptions options;
  options.path = path;
  SetSink(std::make_unique<FileSink>(LineFormatter{}, std::move(options)), threshold);
}

}  // namespace logging
