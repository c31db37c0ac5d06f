#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/clock.hpp"
#include "base/event.hpp"
#include "base/waiter.hpp"

namespace notification_test {

/// Simulated time: stands still until the test moves it with `Advance`. Sleepers wake when the
/// time they wait for is reached or their stop signal is raised. Thread-safe.
class SimClock final : public base::Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    std::lock_guard lock(m_);
    return std::chrono::steady_clock::time_point{} + kStart + elapsed_;
  }
  std::chrono::system_clock::time_point WallNow() const override {
    std::lock_guard lock(m_);
    return std::chrono::system_clock::time_point{} + kStart + elapsed_;
  }

  bool SleepFor(Duration d, const base::Event* stop) override {
    base::Waiter w;
    if (stop) stop->Attach(&w);
    bool stopped = false;
    {
      std::unique_lock lock(m_);
      const Duration until = elapsed_ + d;
      ++sleeps_;
      sleepers_.push_back(&w);
      began_.notify_all();
      for (;;) {
        if (elapsed_ >= until) break;
        if (stop && stop->IsSet()) {
          stopped = true;
          break;
        }
        lock.unlock();
        w.Wait();
        lock.lock();
      }
      std::erase(sleepers_, &w);
    }
    if (stop) stop->Detach(&w);
    return stopped;
  }

  /// Moves the time on and wakes every sleeper to look at it.
  void Advance(Duration d) {
    std::lock_guard lock(m_);
    elapsed_ += d;
    for (base::Waiter* w : sleepers_) w->Notify();
  }

  /// How many sleeps have begun since the clock was made.
  std::uint64_t Sleeps() const {
    std::lock_guard lock(m_);
    return sleeps_;
  }

  /// Waits (bounded) until `n` sleeps have begun since the clock was made.
  bool WaitForSleeps(std::uint64_t n) {
    std::unique_lock lock(m_);
    return began_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_ >= n; });
  }

 private:
  // Far from zero, so that a time point of zero never looks like a recent one.
  static constexpr std::chrono::hours kStart{24 * 365};

  mutable std::mutex m_;
  std::condition_variable began_;
  Duration elapsed_{};
  std::uint64_t sleeps_ = 0;
  std::vector<base::Waiter*> sleepers_;
};

}  // namespace notification_test
