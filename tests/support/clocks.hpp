#pragma once

// The time sources tests hand to the code under test in place of the system clock: simulated
// time that moves only when the test says so, and real time with its pauses shortened.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/clock.hpp"
#include "base/event.hpp"
#include "base/waiter.hpp"

namespace testsupport {

/// Simulated time: stands still until the test moves it. A sleep ends when the time it waits
/// for is reached (`Advance`), when the test releases it (`ReleaseUpTo`, `Cycle`: for loops
/// run one pause at a time whatever the pause's length), or when its stop signal is raised.
/// A loop timer (`After`) fires when `Advance` reaches its time: its task is posted to its loop,
/// earliest first, and runs when the loop next runs. Every pause and timer asked for is
/// recorded. With `PassSleeps`, sleeps and timers instead move the time on by their own length
/// and end at once, so a retry loop runs through without waiting. Thread-safe.
class ManualClock final : public base::Clock {
 public:
  /// Starts far from zero, so that a time point of zero never looks like a recent one.
  ManualClock() : ManualClock(std::chrono::system_clock::time_point{} + kStart) {}
  /// Wall time reads `wall` until the time moves.
  explicit ManualClock(std::chrono::system_clock::time_point wall) : wall_origin_(wall) {}

  std::chrono::steady_clock::time_point Now() const override {
    std::lock_guard lock(m_);
    return std::chrono::steady_clock::time_point{} + kStart + elapsed_;
  }
  std::chrono::system_clock::time_point WallNow() const override {
    std::lock_guard lock(m_);
    return wall_origin_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
  }

  bool SleepFor(Duration d, const base::Event* stop) override {
    std::uint64_t mine = 0;
    Duration until{};
    bool pass = false;
    std::function<void(int)> on_sleep;
    {
      // The deadline is fixed in the same step that makes the sleep visible to
      // `WaitForSleeps`: time a test moves after seeing the sleep counts towards it.
      std::lock_guard lock(m_);
      pauses_.push_back(d);
      mine = ++sleeps_;
      until = elapsed_ + d;
      pass = pass_;
      if (pass) {
        elapsed_ += d;
        on_sleep = on_sleep_;
      }
      began_.notify_all();
    }
    if (pass) {
      if (on_sleep) on_sleep(static_cast<int>(mine));
      return stop != nullptr && stop->IsSet();
    }

    base::Waiter w;
    if (stop) stop->Attach(&w);
    bool stopped = false;
    {
      std::unique_lock lock(m_);
      sleepers_.push_back(&w);
      for (;;) {
        if (elapsed_ >= until || released_ >= mine) break;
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

  std::unique_ptr<base::LoopTimer> After(boost::asio::io_context& loop, Duration d,
                                         std::function<void()> task) override {
    auto armed = std::make_shared<Armed>(loop, std::move(task));
    bool now = false;
    {
      std::lock_guard lock(m_);
      pauses_.push_back(d);
      ++timers_armed_;
      if (pass_) {
        elapsed_ += d;
        now = true;
      } else {
        timers_.push_back({elapsed_ + d, armed});
      }
      began_.notify_all();
    }
    if (now) Fire(armed);
    return std::make_unique<Handle>(armed);
  }

  /// Moves the time on, fires the loop timers it reaches and wakes every sleeper to look at it.
  void Advance(Duration d) {
    std::vector<std::shared_ptr<Armed>> due;
    {
      std::lock_guard lock(m_);
      elapsed_ += d;
      std::stable_sort(timers_.begin(), timers_.end(),
                       [](const Pending& a, const Pending& b) { return a.at < b.at; });
      auto reached = std::find_if(timers_.begin(), timers_.end(),
                                  [this](const Pending& p) { return p.at > elapsed_; });
      for (auto it = timers_.begin(); it != reached; ++it) due.push_back(it->armed);
      timers_.erase(timers_.begin(), reached);
      WakeAll();
    }
    // A cancelled timer's loop may be gone already.
    for (const auto& armed : due) {
      if (!armed->cancelled) Fire(armed);
    }
  }

  /// How many loop timers have been armed since the clock was made.
  std::uint64_t TimersArmed() const {
    std::lock_guard lock(m_);
    return timers_armed_;
  }
  /// Waits (bounded) until `n` loop timers have been armed since the clock was made.
  bool WaitForTimers(std::uint64_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return began_.wait_for(lock, timeout, [&] { return timers_armed_ >= n; });
  }
  /// Sets the wall time; the monotonic time stays where it is.
  void Set(std::chrono::system_clock::time_point wall) {
    std::lock_guard lock(m_);
    wall_origin_ = wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
  }

  /// Ends the oldest sleeps, whatever their length, until `n` have been released in all.
  void ReleaseUpTo(std::uint64_t n) {
    std::lock_guard lock(m_);
    released_ = std::max(released_, n);
    WakeAll();
  }
  /// For one sleeper looping: ends its current sleep and waits until its next one begins, so
  /// one whole round of the loop has run.
  bool Cycle() {
    std::uint64_t next = 0;
    {
      std::lock_guard lock(m_);
      next = sleeps_ + 1;
      ++released_;
      WakeAll();
    }
    return WaitForSleeps(next);
  }

  /// From now on sleeps return at once, moving the time on by their length; `on_sleep(n)` (if
  /// set) runs before the n-th sleep (1-based, counted since the clock was made) returns.
  void PassSleeps(std::function<void(int)> on_sleep = {}) {
    std::lock_guard lock(m_);
    pass_ = true;
    on_sleep_ = std::move(on_sleep);
  }

  /// How many sleeps have begun since the clock was made.
  std::uint64_t Sleeps() const {
    std::lock_guard lock(m_);
    return sleeps_;
  }
  /// Every pause asked for, in order.
  std::vector<Duration> Pauses() const {
    std::lock_guard lock(m_);
    return pauses_;
  }
  /// Waits (bounded) until `n` sleeps have begun since the clock was made.
  bool WaitForSleeps(std::uint64_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return began_.wait_for(lock, timeout, [&] { return sleeps_ >= n; });
  }

 private:
  static constexpr std::chrono::hours kStart{24 * 365};

  void WakeAll() {
    for (base::Waiter* w : sleepers_) w->Notify();
  }

  struct Armed {
    Armed(boost::asio::io_context& l, std::function<void()> t) : loop(l), task(std::move(t)) {}
    boost::asio::io_context& loop;
    std::function<void()> task;
    std::atomic<bool> cancelled{false};
  };
  struct Pending {
    Duration at;
    std::shared_ptr<Armed> armed;
  };
  class Handle final : public base::LoopTimer {
   public:
    explicit Handle(std::shared_ptr<Armed> armed) : armed_(std::move(armed)) {}
    ~Handle() override { Cancel(); }
    void Cancel() override { armed_->cancelled = true; }

   private:
    std::shared_ptr<Armed> armed_;
  };
  static void Fire(const std::shared_ptr<Armed>& armed) {
    boost::asio::post(armed->loop, [armed] {
      if (!armed->cancelled) armed->task();
    });
  }

  mutable std::mutex m_;
  std::condition_variable began_;
  std::chrono::system_clock::time_point wall_origin_;
  Duration elapsed_{};
  std::uint64_t sleeps_ = 0;
  std::uint64_t released_ = 0;
  std::vector<Duration> pauses_;
  std::vector<base::Waiter*> sleepers_;
  std::vector<Pending> timers_;
  std::uint64_t timers_armed_ = 0;
  bool pass_ = false;
  std::function<void(int)> on_sleep_;
};

/// Real time whose pauses last a `factor`-th of what is asked: seconds-long retry pauses and
/// start-up waits take milliseconds. Readings stay real, so timestamps keep their meaning.
class FastClock final : public base::Clock {
 public:
  explicit FastClock(int factor) : factor_(factor) {}
  std::chrono::steady_clock::time_point Now() const override { return base::SystemClock().Now(); }
  std::chrono::system_clock::time_point WallNow() const override {
    return base::SystemClock().WallNow();
  }
  bool SleepFor(Duration d, const base::Event* stop) override {
    return base::SystemClock().SleepFor(d / factor_, stop);
  }
  std::unique_ptr<base::LoopTimer> After(boost::asio::io_context& loop, Duration d,
                                         std::function<void()> task) override {
    return base::Clock::After(loop, d / factor_, std::move(task));
  }

 private:
  const int factor_;
};

}  // namespace testsupport
