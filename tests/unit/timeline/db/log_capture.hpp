#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.hpp"

namespace timeline_db_test {

/// Installs a sink that keeps every line (level and message) for the test to inspect; the
/// previous destination is not restored, the next capture replaces it.
class LogCapture {
 public:
  struct Line {
    logging::Level level;
    std::string message;
    bool operator==(const Line&) const = default;
  };

  LogCapture() : lines_(std::make_shared<Store>()) {
    logging::SetSink(std::make_unique<Sink>(lines_), logging::Level::kTrace);
  }

  std::vector<Line> lines() const {
    std::lock_guard lock(lines_->mu);
    return lines_->lines;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Line& l : lines()) out.push_back(l.message);
    return out;
  }
  void Clear() {
    std::lock_guard lock(lines_->mu);
    lines_->lines.clear();
  }

 private:
  struct Store {
    mutable std::mutex mu;
    std::vector<Line> lines;
  };
  class Sink final : public logging::Sink {
   public:
    explicit Sink(std::shared_ptr<Store> s) : s_(std::move(s)) {}
    void Emit(const logging::Entry& e) override {
      std::lock_guard lock(s_->mu);
      s_->lines.push_back({e.level, e.message});
    }

   private:
    std::shared_ptr<Store> s_;
  };
  std::shared_ptr<Store> lines_;
};

}  // namespace timeline_db_test
