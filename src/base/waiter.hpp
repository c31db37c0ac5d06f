#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {

/// A sticky wake-up flag for one waiting thread. Sources (channels, events) call `Notify`;
/// the flag stays raised until the waiter consumes it, so a notification that arrives between
/// the waiter's check and its sleep is never lost.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void Notify() {
    {
      std::lock_guard lock(m_);
      signaled_ = true;
    }
    cv_.notify_all();
  }

  void Wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return signaled_; });
    signaled_ = false;
  }

  /// False when the deadline passed without a notification.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_);
    bool got = cv_.wait_until(lock, deadline, [&] { return signaled_; });
    signaled_ = false;
    return got;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

/// The list of waiters a source wakes. Guarded by the owner's lock.
class WaiterList {
 public:
  void Add(Waiter* w) { list_.push_back(w); }
  void Remove(Waiter* w) { list_.erase(std::remove(list_.begin(), list_.end(), w), list_.end()); }
  void NotifyAll() {
    for (Waiter* w : list_) w->Notify();
  }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<Waiter*> list_;
};

}  // namespace base
