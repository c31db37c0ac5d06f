#pragma once

// The one way tests look at log lines: a capture that keeps every line written while it lives.
// The sink that drops lines (support/null_sink.hpp) comes with it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.hpp"
#include "support/null_sink.hpp"

namespace testsupport {

/// One captured line. Two lines are equal when level and text are; the fields are kept for the
/// tests that look at them but would make every expected line spell them out.
struct LogLine {
  logging::Level level = logging::Level::kInfo;
  std::string message;
  std::vector<logging::Field> fields = {};

  bool operator==(const LogLine& o) const { return level == o.level && message == o.message; }
};

inline void PrintTo(const LogLine& l, std::ostream* os) {
  *os << "{" << static_cast<int>(l.level) << ", \"" << l.message << "\"}";
}

inline bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

/// Captures every line (trace and up) written from any thread while it lives; afterwards lines
/// go nowhere. Waits are bounded and wake on each new line, so a test never sleeps on a guess.
/// Only one capture is active at a time: a new one takes the logger from the previous one.
class LogCapture {
 public:
  static constexpr std::chrono::milliseconds kWait{10000};

  LogCapture() : state_(std::make_shared<State>()) {
    logging::SetSink(std::make_unique<Sink>(state_), logging::Level::kTrace);
  }
  ~LogCapture() { logging::SetSink(std::make_unique<NullSink>(), logging::Level::kInfo); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> All() const {
    std::lock_guard lock(state_->m);
    return state_->lines;
  }
  void Clear() {
    std::lock_guard lock(state_->m);
    state_->lines.clear();
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : All()) out.push_back(l.message);
    return out;
  }
  /// The lines at `level` or more severe, in order.
  std::vector<LogLine> AtLeast(logging::Level level) const {
    std::vector<LogLine> out;
    for (const auto& l : All()) {
      if (l.level <= level) out.push_back(l);
    }
    return out;
  }
  std::vector<LogLine> Warnings() const { return AtLeast(logging::Level::kWarning); }
  /// The texts that start with `prefix`, in order.
  std::vector<std::string> Starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : All()) {
      if (StartsWith(l.message, prefix)) out.push_back(l.message);
    }
    return out;
  }

  /// How many lines have exactly this text.
  int Count(std::string_view message) const {
    int n = 0;
    for (const auto& l : All()) n += l.message == message;
    return n;
  }
  /// How many lines have this level and text.
  int Count(const LogLine& line) const {
    int n = 0;
    for (const auto& l : All()) n += l == line;
    return n;
  }
  int CountPrefix(std::string_view prefix) const {
    return static_cast<int>(Starting(prefix).size());
  }

  /// The structured field `name` of the first line with text `message`, if there is one.
  std::optional<std::string> Field(std::string_view message, std::string_view name) const {
    for (const auto& l : All()) {
      if (l.message != message) continue;
      for (const auto& f : l.fields) {
        if (f.name == name) return f.value;
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  /// Waits until `n` lines that `match` accepts have been written; on timeout the failure
  /// lists the lines seen so far.
  testing::AssertionResult WaitFor(const std::function<bool(const LogLine&)>& match, int n = 1,
                                   std::chrono::milliseconds timeout = kWait) const {
    std::unique_lock lock(state_->m);
    const bool ok = state_->cv.wait_for(lock, timeout, [&] {
      int seen = 0;
      for (const auto& l : state_->lines) seen += match(l);
      return seen >= n;
    });
    if (ok) return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure() << "log lines so far:\n";
    for (const auto& l : state_->lines) failure << "  " << l.message << "\n";
    return failure;
  }
  testing::AssertionResult WaitForLine(std::string_view message, int n = 1,
                                       std::chrono::milliseconds timeout = kWait) const {
    return WaitFor([&](const LogLine& l) { return l.message == message; }, n, timeout);
  }
  /// Waits for `n` lines with this level and text.
  testing::AssertionResult WaitForLine(const LogLine& line, int n = 1,
                                       std::chrono::milliseconds timeout = kWait) const {
    return WaitFor([&](const LogLine& l) { return l == line; }, n, timeout);
  }
  testing::AssertionResult WaitForPrefix(std::string_view prefix, int n = 1,
                                         std::chrono::milliseconds timeout = kWait) const {
    return WaitFor([&](const LogLine& l) { return StartsWith(l.message, prefix); }, n, timeout);
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::vector<LogLine> lines;
  };
  // Holds the state by shared pointer: the logger may destroy the sink after the capture.
  class Sink final : public logging::Sink {
   public:
    explicit Sink(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void Emit(const logging::Entry& e) override {
      {
        std::lock_guard lock(s_->m);
        s_->lines.push_back({e.level, e.message, e.fields});
      }
      s_->cv.notify_all();
    }

   private:
    std::shared_ptr<State> s_;
  };
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
