/*
 * Keeps a simulated time in `now_` and runs armed tasks as that time passes them. `After` puts a
 * task in `timers_` and returns a handle that can flag it as cancelled; `AdvanceTo` takes out the
 * earliest due entry, drops it if flagged, or else moves `now_` and runs it. `SleepFor` goes
 * through `AdvanceTo` too, so a sleep also runs the timers it passes.
 */
#include "replay/replay_clock.hpp"

#include <algorithm>
#include <utility>

namespace replay {
namespace {

class Handle final : public base::LoopTimer {
 public:
  explicit Handle(std::weak_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
  ~Handle() override { Cancel(); }
  void Cancel() override {
    // The lock fails once the timer has run or been dropped, so a late cancel does nothing.
    if (auto flag = cancelled_.lock()) *flag = true;
  }

 private:
  std::weak_ptr<bool> cancelled_;
};

}  // namespace

std::chrono::steady_clock::time_point ReplayClock::Now() const {
  return std::chrono::steady_clock::time_point{} +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(now_.time_since_epoch());
}

std::chrono::system_clock::time_point ReplayClock::WallNow() const {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(now_);
}

bool ReplayClock::SleepFor(Duration d, const base::Event* stop) {
  AdvanceTo(now_ + d);
  return stop != nullptr && stop->IsSet();
}

std::unique_ptr<base::LoopTimer> ReplayClock::After(boost::asio::io_context&, Duration d,
                                                    std::function<void()> task) {
  auto armed = std::make_shared<Armed>(Armed{std::move(task)});
  timers_.push_back(Pending{now_ + d, armed_++, armed});
  // The handle shares only the flag: a timer that ran or was dropped costs nothing more.
  return std::make_unique<Handle>(std::shared_ptr<bool>(armed, &armed->cancelled));
}

void ReplayClock::AdvanceTo(Time t, const std::function<void(Time)>& fired) {
  for (;;) {
    auto next = std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
      return a.at != b.at ? a.at < b.at : a.order < b.order;
    });
    if (next == timers_.end() || next->at > t) break;
    // Taken out before it runs: the task may call `After`, whose `push_back` can invalidate
    // `next`.
    Pending due = std::move(*next);
    timers_.erase(next);
    if (due.armed->cancelled) continue;
    // A timer armed with a negative delay is due before `now_`; the time still does not go back.
    now_ = std::max(now_, due.at);
    // A task may arm the next timer; it is in the list before the next look.
    due.armed->task();
    if (fired) fired(now_);
  }
  now_ = std::max(now_, t);
}

}  // namespace replay
