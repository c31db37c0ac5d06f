#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.hpp"

namespace tesselkit_test {

struct LogLine {
  logging::Level level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& l, std::ostream* os) {
  *os << "{" << static_cast<int>(l.level) << ", \"" << l.message << "\"}";
}

/// Captures every log line (trace and up) while it lives, from any thread; lines go nowhere
/// afterwards.
class LogCapture {
 public:
  LogCapture() : state_(std::make_shared<State>()) {
    logging::SetSink(std::make_unique<Sink>(state_), logging::Level::kTrace);
  }
  ~LogCapture() { logging::SetSink(std::make_unique<Sink>(nullptr), logging::Level::kInfo); }

  std::vector<LogLine> All() const {
    std::lock_guard lock(state_->m);
    return state_->lines;
  }
  void Clear() {
    std::lock_guard lock(state_->m);
    state_->lines.clear();
  }

  /// Waits at most `timeout` until a line with exactly this text has been written.
  bool WaitFor(const std::string& message, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, timeout, [&] {
      for (const auto& l : state_->lines) {
        if (l.message == message) return true;
      }
      return false;
    });
  }

 private:
  struct State {
    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<LogLine> lines;
  };
  class Sink final : public logging::Sink {
   public:
    explicit Sink(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void Emit(const logging::Entry& e) override {
      if (!state_) return;
      {
        std::lock_guard lock(state_->m);
        state_->lines.push_back({e.level, e.message});
      }
      state_->cv.notify_all();
    }

   private:
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tesselkit_test
