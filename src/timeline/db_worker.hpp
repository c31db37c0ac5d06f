#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "base/chan.hpp"

namespace timeline {

/// The one thread that talks to the store, and its bounded backlog. Work runs in the order it
/// was handed over, so a page asked after an event was taken in lists it. The caller (the event
/// loop) never waits: when the backlog is full the newest work is dropped and counted.
///
/// Thread-safety: `Submit` is called from one thread; `Close` and `Settle` from any.
class DbWorker {
 public:
  /// Starts the thread; `backlog` is how much work may wait for it.
  explicit DbWorker(std::size_t backlog);
  /// Closes, then waits for the thread to finish what was handed to it.
  ~DbWorker();
  DbWorker(const DbWorker&) = delete;
  DbWorker& operator=(const DbWorker&) = delete;

  /// Hands `run` to the thread; a fault inside is logged under `origin` and the thread goes on.
  /// Dropped and counted when the backlog is full; dropped silently once closed.
  void Submit(const char* origin, std::function<void()> run);

  /// Takes no more work; what was handed over is still done. Idempotent.
  void Close();

  /// Waits for the thread to finish everything handed over; call after `Close`.
  void Join();

  /// Waits until the thread has done everything handed to it before the call; false when that
  /// took longer than `within` or the worker is closed.
  bool Settle(std::chrono::milliseconds within);

 private:
  // One piece of store work and the name its fault is logged under.
  struct Work {
    const char* origin;
    std::function<void()> run;
  };
  void run();

  // Work dropped since the last line that counted it, and when that line was written. Only the
  // submitting thread touches them.
  std::uint64_t dropped_ = 0;
  std::optional<std::chrono::steady_clock::time_point> droppedLogged_;
  base::Chan<Work> work_;
  std::jthread thread_;
};

}  // namespace timeline
