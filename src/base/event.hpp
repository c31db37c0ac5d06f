#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/waiter.hpp"

namespace base {

/// A one-shot broadcast signal: lowered at construction, raised once by `Set`, never lowered
/// again. Any number of threads may wait on it, alone or, through `Attach`, together with other
/// sources. Thread-safe.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  /// Raises the signal; later calls do nothing. Returns true for the call that raised it.
  bool Set() {
    std::lock_guard lock(m_);
    if (set_.load(std::memory_order_relaxed)) return false;
    set_.store(true, std::memory_order_release);
    waiters_.NotifyAll();
    return true;
  }

  bool IsSet() const { return set_.load(std::memory_order_acquire); }

  void Wait() const {
    Waiter w;
    Attach(&w);
    while (!IsSet()) w.Wait();
    Detach(&w);
  }

  /// True when the signal was raised before the timeout ran out.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    return WaitUntil(std::chrono::steady_clock::now() + timeout);
  }

  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    if (IsSet()) return true;
    Waiter w;
    Attach(&w);
    while (!IsSet() && w.WaitUntil(deadline)) {
    }
    Detach(&w);
    return IsSet();
  }

  /// For waits that combine this signal with other sources; the waiter is notified once the
  /// signal is raised (at once when it already is).
  void Attach(Waiter* w) const {
    std::lock_guard lock(m_);
    waiters_.Add(w);
    if (set_.load(std::memory_order_relaxed)) w->Notify();
  }
  void Detach(Waiter* w) const {
    std::lock_guard lock(m_);
    waiters_.Remove(w);
  }

 private:
  mutable std::mutex m_;
  mutable WaiterList waiters_;
  std::atomic<bool> set_{false};
};

}  // namespace base
