#pragma once

// Helpers for the hub core client and hub link tests: log capture with waits, clocks that run
// the client's pauses fast or one at a time, and waits on queues.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.hpp"
#include "base/clock.hpp"
#include "base/event.hpp"
#include "base/waiter.hpp"
#include "logging/logger.hpp"

namespace ws_test {

using namespace std::chrono_literals;

struct LogLine {
  logging::Level level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& l, std::ostream* os) {
  *os << "{" << static_cast<int>(l.level) << ", \"" << l.message << "\"}";
}

inline bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

/// Captures every log line (trace and up) while it lives, from any thread.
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
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : All()) out.push_back(l.message);
    return out;
  }
  int CountPrefix(std::string_view prefix) const {
    int n = 0;
    for (const auto& l : All()) n += StartsWith(l.message, prefix);
    return n;
  }
  int Count(std::string_view message) const {
    int n = 0;
    for (const auto& l : All()) n += l.message == message;
    return n;
  }
  /// Waits until `n` lines that `match` accepts have been logged.
  testing::AssertionResult WaitFor(const std::function<bool(const LogLine&)>& match, int n = 1,
                                   std::chrono::milliseconds timeout = 10s) const {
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
  testing::AssertionResult WaitForPrefix(std::string prefix, int n = 1,
                                         std::chrono::milliseconds timeout = 10s) const {
    return WaitFor([&](const LogLine& l) { return StartsWith(l.message, prefix); }, n, timeout);
  }
  testing::AssertionResult WaitForLine(std::string message, int n = 1,
                                       std::chrono::milliseconds timeout = 10s) const {
    return WaitFor([&](const LogLine& l) { return l.message == message; }, n, timeout);
  }

 private:
  struct State {
    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<LogLine> lines;
  };
  class Sink final : public logging::Sink {
   public:
    explicit Sink(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void Emit(const logging::Entry& e) override {
      if (!s_) return;
      {
        std::lock_guard lock(s_->m);
        s_->lines.push_back({e.level, e.message});
      }
      s_->cv.notify_all();
    }

   private:
    std::shared_ptr<State> s_;
  };
  std::shared_ptr<State> state_;
};

/// Real time divided by `divisor`: the client's seconds-long pauses take milliseconds.
class FastClock final : public base::Clock {
 public:
  explicit FastClock(int divisor) : divisor_(divisor) {}
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
  bool SleepFor(Duration d, const base::Event* stop) override {
    base::Event never;
    return (stop ? *stop : never).WaitFor(d / divisor_) && stop != nullptr;
  }

 private:
  const int divisor_;
};

/// A clock whose sleeps end only when the test releases them (or their stop signal is
/// raised), so a test can let a retry loop run one attempt at a time. Any number of sleepers.
class StepClock final : public base::Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
  bool SleepFor(Duration, const base::Event* stop) override {
    base::Waiter w;
    if (stop) stop->Attach(&w);
    std::uint64_t mine = 0;
    {
      std::lock_guard lock(m_);
      mine = ++started_;
      waiters_.push_back(&w);
      cv_.notify_all();
    }
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (released_ >= mine) break;
      }
      if (stop && stop->IsSet()) break;
      w.Wait();
    }
    {
      std::lock_guard lock(m_);
      std::erase(waiters_, &w);
    }
    if (stop) stop->Detach(&w);
    return stop && stop->IsSet();
  }

  /// Waits until `n` sleeps have begun in all.
  bool WaitForSleeps(std::uint64_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return started_ >= n; });
  }
  /// Ends the oldest sleeps until `n` have ended in all.
  void ReleaseUpTo(std::uint64_t n) {
    std::lock_guard lock(m_);
    if (n > released_) released_ = n;
    for (base::Waiter* w : waiters_) w->Notify();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t started_ = 0;
  std::uint64_t released_ = 0;
  std::vector<base::Waiter*> waiters_;
};

/// Waits up to `timeout` until `done` holds, looking every few milliseconds; for state that
/// changes right after the event a test waited for.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

/// Waits up to `timeout` for the next item.
template <typename T>
std::optional<T> Next(base::Chan<T>& chan, std::chrono::milliseconds timeout = 10s) {
  return chan.recv_for(timeout);
}

}  // namespace ws_test
