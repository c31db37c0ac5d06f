#pragma once

// Time taken from a capture: it stands still between messages and jumps to each message's
// time, firing on the way whatever timer the engine armed for a time in between.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "replay/capture.hpp"

namespace replay {

/// The clock of a replay. Monotonic and wall time both read the capture's time, so a repeat
/// window or an offline delay lasts as long as it lasted live. A timer (`After`) runs its task
/// when `AdvanceTo` reaches it, at its own time, earliest first; nothing runs on the loop it
/// names. Single-threaded: everything happens on the replay's one thread.
class ReplayClock final : public base::Clock {
 public:
  /// The time reads `start` until it is moved; from the epoch, the first move sets it.
  explicit ReplayClock(Time start = Time{}) : now_(start) {}

  std::chrono::steady_clock::time_point Now() const override;
  std::chrono::system_clock::time_point WallNow() const override;
  /// Moves the time on by `d`: nothing waits in a replay.
  bool SleepFor(Duration d, const base::Event* stop) override;
  std::unique_ptr<base::LoopTimer> After(boost::asio::io_context& loop, Duration d,
                                         std::function<void()> task) override;

  /// Moves the time to `t` (never back): each timer due by then moves the time to its own
  /// and runs, then `fired` is called with that time.
  void AdvanceTo(Time t, const std::function<void(Time)>& fired = {});

  Time At() const { return now_; }

 private:
  struct Armed {
    std::function<void()> task;
    bool cancelled = false;
  };
  struct Pending {
    Time at;
    std::uint64_t order;  // timers due at the same time run in the order they were armed
    std::shared_ptr<Armed> armed;
  };

  Time now_;
  std::uint64_t armed_ = 0;
  std::vector<Pending> timers_;
};

}  // namespace replay
