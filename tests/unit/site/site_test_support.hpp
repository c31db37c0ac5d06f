#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/event.hpp"
#include "base/waiter.hpp"
#include "logging/logger.hpp"

namespace site_test {

/// A clock whose sleeps end only when the test says so, so that a test runs the watcher's
/// polling cycles one at a time. One sleeper at a time (the watcher's loop).
class ManualClock final : public base::Clock {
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
    std::uint64_t target = 0;
    {
      std::lock_guard lock(m_);
      target = ++sleeps_;
      sleeper_ = &w;
      cv_.notify_all();
    }
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (ticks_ >= target) break;
      }
      if (stop && stop->IsSet()) break;
      w.Wait();
    }
    {
      std::lock_guard lock(m_);
      sleeper_ = nullptr;
    }
    if (stop) stop->Detach(&w);
    return stop && stop->IsSet();
  }

  /// Waits until the sleeper has begun its `n`-th sleep.
  bool WaitForSleeps(std::uint64_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_ >= n; });
  }

  /// Ends the current sleep and waits until the next one begins: one whole polling cycle,
  /// its events handed over, has run.
  bool Cycle() {
    std::uint64_t next = 0;
    {
      std::lock_guard lock(m_);
      next = sleeps_ + 1;
      ++ticks_;
      if (sleeper_) sleeper_->Notify();
    }
    return WaitForSleeps(next);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t sleeps_ = 0;
  std::uint64_t ticks_ = 0;
  base::Waiter* sleeper_ = nullptr;
};

struct LogLine {
  logging::Level level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

/// Captures every log line while it lives; safe against lines from other threads.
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
  int Count(const LogLine& line) const {
    int n = 0;
    for (const auto& l : All()) n += l == line;
    return n;
  }
  /// Waits until `line` has been logged `n` times.
  bool WaitFor(const LogLine& line, int n = 1) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, std::chrono::seconds(10), [&] {
      int seen = 0;
      for (const auto& l : state_->lines) seen += l == line;
      return seen >= n;
    });
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::vector<LogLine> lines;
  };
  class Sink final : public logging::Sink {
   public:
    explicit Sink(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void Emit(const logging::Entry& e) override {
      if (!s_) return;
      std::lock_guard lock(s_->m);
      s_->lines.push_back({e.level, e.message});
      s_->cv.notify_all();
    }

   private:
    std::shared_ptr<State> s_;
  };
  std::shared_ptr<State> state_;
};

inline void PrintTo(const LogLine& l, std::ostream* os) {
  *os << "{" << static_cast<int>(l.level) << ", \"" << l.message << "\"}";
}

/// A private directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ak-site-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }

  /// Moves every modification time in the tree an hour back, so that any later change —
  /// even within the file system's timestamp granularity — shows.
  void Age() const {
    const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_)) {
      std::filesystem::last_write_time(e.path(), past);
    }
    std::filesystem::last_write_time(path_, past);
  }

  /// Gives `name` a modification time it never had before, like touch(1) but independent of
  /// the file system's timestamp granularity.
  void Touch(const std::string& name) {
    std::filesystem::last_write_time(path_ / name, base_ + std::chrono::seconds(++touches_));
  }

 private:
  std::filesystem::path path_;
  const std::filesystem::file_time_type base_ =
      std::filesystem::file_time_type::clock::now() - std::chrono::minutes(30);
  int touches_ = 0;
};

}  // namespace site_test
