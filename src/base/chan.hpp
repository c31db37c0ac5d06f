#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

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
    return SendWait(std::move(v), &stop, std::chrono::steady_clock::time_point::max());
  }

  /// Waits at most `timeout` for room; false when the item was not queued.
  template <typename Rep, typename Period>
  bool send_for(T v, std::chrono::duration<Rep, Period> timeout) {
    return SendWait(std::move(v), nullptr, std::chrono::steady_clock::now() + timeout);
  }

  /// Queues the item only if there is room now.
  bool try_send(T v) {
    std::lock_guard lock(m_);
    if (closed_ || q_.size() >= cap_) return false;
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

  /// For `Select`: the waiter is notified whenever an item arrives or the channel closes.
  void AttachReceiver(Waiter* w) {
    std::lock_guard lock(m_);
    recv_waiters_.Add(w);
  }
  void DetachReceiver(Waiter* w) {
    std::lock_guard lock(m_);
    recv_waiters_.Remove(w);
  }
  /// For `Select`: an item, or nothing with `closed` set when the channel is closed and drained.
  std::optional<T> TryRecvOrClosed(bool& closed) {
    std::lock_guard lock(m_);
    auto v = PopLocked();
    closed = !v && closed_;
    return v;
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

  bool SendWait(T v, const Event* stop, std::chrono::steady_clock::time_point deadline) {
    Waiter w;
    {
      std::lock_guard lock(m_);
      if (closed_) return false;
      if (q_.size() < cap_) {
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
        if (q_.size() < cap_) {
          PushLocked(std::move(v));
          sent = true;
          break;
        }
      }
      if (stop && stop->IsSet()) break;
      if (!w.WaitUntil(deadline)) {
        // One last look: room may have appeared just as the time ran out.
        std::lock_guard lock(m_);
        if (!closed_ && q_.size() < cap_) {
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

/// Waits on several channels and a stop signal at once, like Go's select over receives. When
/// more than one channel has an item, one is taken at random so that no input starves another.
/// Build one per loop and call `Wait` repeatedly; not thread-safe itself.
class Select {
 public:
  enum class Outcome { kReceived, kStopped, kTimeout };

  /// `handler(std::optional<T>)` runs on the waiting thread with the item, or with nothing once
  /// the channel is closed and drained.
  template <typename T, typename F>
  Select& On(Chan<T>& chan, F handler) {
    cases_.push_back(std::make_unique<Case<T, F>>(chan, std::move(handler)));
    return *this;
  }

  /// Runs exactly one ready case, or returns kStopped as soon as `stop` is raised.
  Outcome Wait(const Event& stop) {
    return WaitUntil(&stop, std::chrono::steady_clock::time_point::max());
  }

  /// Like `Wait`, but gives up at the deadline.
  Outcome WaitUntil(const Event* stop, std::chrono::steady_clock::time_point deadline) {
    if (stop && stop->IsSet()) return Outcome::kStopped;
    if (TryOne()) return Outcome::kReceived;
    Waiter w;
    for (auto& c : cases_) c->Attach(&w);
    if (stop) stop->Attach(&w);
    Outcome out = Outcome::kTimeout;
    for (;;) {
      if (stop && stop->IsSet()) {
        out = Outcome::kStopped;
        break;
      }
      if (TryOne()) {
        out = Outcome::kReceived;
        break;
      }
      if (!w.WaitUntil(deadline)) {
        out = TryOne() ? Outcome::kReceived : Outcome::kTimeout;
        break;
      }
    }
    if (stop) stop->Detach(&w);
    for (auto& c : cases_) c->Detach(&w);
    return out;
  }

 private:
  struct CaseBase {
    virtual ~CaseBase() = default;
    virtual bool TryRun() = 0;
    virtual void Attach(Waiter* w) = 0;
    virtual void Detach(Waiter* w) = 0;
  };
  template <typename T, typename F>
  struct Case : CaseBase {
    Case(Chan<T>& c, F h) : chan(c), handler(std::move(h)) {}
    bool TryRun() override {
      bool closed = false;
      auto v = chan.TryRecvOrClosed(closed);
      if (!v && !closed) return false;
      handler(std::move(v));
      return true;
    }
    void Attach(Waiter* w) override { chan.AttachReceiver(w); }
    void Detach(Waiter* w) override { chan.DetachReceiver(w); }
    Chan<T>& chan;
    F handler;
  };

  bool TryOne() {
    const std::size_t n = cases_.size();
    if (n == 0) return false;
    if (order_.size() != n) {
      order_.resize(n);
      for (std::size_t k = 0; k < n; ++k) order_[k] = k;
    }
    std::shuffle(order_.begin(), order_.end(), Rng());
    for (std::size_t k : order_) {
      if (cases_[k]->TryRun()) return true;
    }
    return false;
  }

  static std::minstd_rand& Rng() {
    thread_local std::minstd_rand rng(std::random_device{}());
    return rng;
  }

  std::vector<std::unique_ptr<CaseBase>> cases_;
  std::vector<std::size_t> order_;
};

}  // namespace base
