#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "base/event.hpp"
#include "base/waiter.hpp"

namespace base {

/// A bounded FIFO queue between threads, after Go's buffered channel. Senders wait for room
/// (or give up on a stop signal or a timeout, or not at all), receivers wait for an item.
/// `Close` wakes everybody: sends fail from then on, receivers drain what is left and then get
/// nothing. Thread-safe; not copyable, shared by reference or `std::shared_ptr`.
template <typename T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  /// Waits until the item is queued or `stop` is raised; false when it was not queued.
  bool send(T v, const Event& stop) {
    return SendWait(v, &stop, std::chrono::steady_clock::time_point::max());
  }

  /// Waits at most `timeout` for room; false when the item was not queued.
  template <typename Rep, typename Period>
  bool send_for(T v, std::chrono::duration<Rep, Period> timeout) {
    return SendWait(v, nullptr, std::chrono::steady_clock::now() + timeout);
  }

  /// Like `send_for`, ending early on `stop`, but the item stays the caller's when it was not
  /// queued, so that a sender can wait in several steps and look around between them. `limit`
  /// (at most the capacity) is how full the queue may be for the item to go in.
  template <typename Rep, typename Period>
  bool send_keeping(T& v, const Event& stop, std::chrono::duration<Rep, Period> timeout,
                    std::size_t limit) {
    return SendWait(v, &stop, std::chrono::steady_clock::now() + timeout, limit);
  }

  /// Queues the item only if there is room now.
  bool try_send(T v) { return try_send_keeping(v, cap_); }

  /// `try_send` that leaves the item with the caller when there is no room below `limit`.
  bool try_send_keeping(T& v, std::size_t limit) {
    std::lock_guard lock(m_);
    if (closed_ || q_.size() >= std::min(limit, cap_)) return false;
    PushLocked(std::move(v));
    return true;
  }

  /// Waits for an item; nothing once the channel is closed and drained.
  std::optional<T> recv() {
    return RecvWait(nullptr, std::chrono::steady_clock::time_point::max());
  }

  /// Waits for an item or the stop signal; nothing when stopped, or closed and drained.
  std::optional<T> recv(const Event& stop) {
    return RecvWait(&stop, std::chrono::steady_clock::time_point::max());
  }

  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return RecvWait(nullptr, std::chrono::steady_clock::now() + timeout);
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(m_);
    return PopLocked();
  }

  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    recv_waiters_.NotifyAll();
    send_waiters_.NotifyAll();
  }

  bool closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return q_.size();
  }
  std::size_t capacity() const { return cap_; }

  /// For an event loop that watches the channel: the waiter is notified whenever an item
  /// arrives or the channel closes.
  void AttachReceiver(Waiter* w) {
    std::lock_guard lock(m_);
    recv_waiters_.Add(w);
  }
  void DetachReceiver(Waiter* w) {
    std::lock_guard lock(m_);
    recv_waiters_.Remove(w);
  }

 private:
  void PushLocked(T v) {
    q_.push_back(std::move(v));
    recv_waiters_.NotifyAll();
  }
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    send_waiters_.NotifyAll();
    return v;
  }

  // `v` is moved from only when it is queued.
  bool SendWait(T& v, const Event* stop, std::chrono::steady_clock::time_point deadline,
                std::size_t limit = SIZE_MAX) {
    limit = std::min(limit, cap_);
    Waiter w;
    {
      std::lock_guard lock(m_);
      if (closed_) return false;
      if (q_.size() < limit) {
        PushLocked(std::move(v));
        return true;
      }
      send_waiters_.Add(&w);
    }
    if (stop) stop->Attach(&w);
    bool sent = false;
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (closed_) break;
        if (q_.size() < limit) {
          PushLocked(std::move(v));
          sent = true;
          break;
        }
      }
      if (stop && stop->IsSet()) break;
      if (!w.WaitUntil(deadline)) {
        // One last look: room may have appeared just as the time ran out.
        std::lock_guard lock(m_);
        if (!closed_ && q_.size() < limit) {
          PushLocked(std::move(v));
          sent = true;
        }
        break;
      }
    }
    if (stop) stop->Detach(&w);
    std::lock_guard lock(m_);
    send_waiters_.Remove(&w);
    return sent;
  }

  std::optional<T> RecvWait(const Event* stop, std::chrono::steady_clock::time_point deadline) {
    Waiter w;
    {
      std::lock_guard lock(m_);
      if (auto v = PopLocked()) return v;
      if (closed_) return std::nullopt;
      recv_waiters_.Add(&w);
    }
    if (stop) stop->Attach(&w);
    std::optional<T> got;
    for (;;) {
      {
        std::lock_guard lock(m_);
        got = PopLocked();
        if (got || closed_) break;
      }
      if (stop && stop->IsSet()) break;
      if (!w.WaitUntil(deadline)) {
        std::lock_guard lock(m_);
        got = PopLocked();
        break;
      }
    }
    if (stop) stop->Detach(&w);
    std::lock_guard lock(m_);
    recv_waiters_.Remove(&w);
    return got;
  }

  mutable std::mutex m_;
  std::deque<T> q_;
  const std::size_t cap_;
  bool closed_ = false;
  WaiterList recv_waiters_;
  WaiterList send_waiters_;
};

}  // namespace base
