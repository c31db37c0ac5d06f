/*
 * Redirects the process-wide log sink into a vector so that tests can compare log lines.
 * LogCapture and the Sink it installs share that vector: Emit appends to it, and the accessors
 * read it. The destructor installs a Sink without a vector and does not bring back the earlier
 * one, so a second capture must not overlap the first.
 */
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.hpp"

namespace korakit_test {

struct LogLine {
  logging::Level level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

/// Captures every log line (trace and up) while it lives; lines go nowhere afterwards.
class LogCapture {
 public:
  LogCapture() : lines_(std::make_shared<std::vector<LogLine>>()) {
    logging::SetSink(std::make_unique<Sink>(lines_), logging::Level::kTrace);
  }
  ~LogCapture() { logging::SetSink(std::make_unique<Sink>(nullptr), logging::Level::kInfo); }

  // The reference shows the live vector, so lines logged later appear in it too.
  const std::vector<LogLine>& All() const { return *lines_; }
  /// The lines at warning level and more severe.
  std::vector<LogLine> Warnings() const {
    std::vector<LogLine> out;
    for (const auto& l : *lines_) {
      // More severe levels have smaller numbers, hence the <=.
      if (l.level <= logging::Level::kWarning) out.push_back(l);
    }
    return out;
  }
  void Clear() { lines_->clear(); }

 private:
  class Sink final : public logging::Sink {
   public:
    explicit Sink(std::shared_ptr<std::vector<LogLine>> lines) : lines_(std::move(lines)) {}
    void Emit(const logging::Entry& e) override {
      if (lines_) lines_->push_back({e.level, e.message});
    }

   private:
    std::shared_ptr<std::vector<LogLine>> lines_;
  };
  std::shared_ptr<std::vector<LogLine>> lines_;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of LogLine.
inline void PrintTo(const LogLine& l, std::ostream* os) {
  *os << "{" << static_cast<int>(l.level) << ", \"" << l.message << "\"}";
}

}  // namespace korakit_test
