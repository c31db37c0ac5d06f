#include "notification/conn_timer.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "logging/fault.hpp"
#include "logging/logger.hpp"

namespace notification {

ConnTimer::ConnTimer(std::int32_t delay, base::Clock& clock, Post post)
    : Delay(delay), clock_(clock), post_(std::move(post)) {}

ConnTimer::~ConnTimer() { StopTimer(); }

bool ConnTimer::Started() const {
  std::shared_lock lock(lock_);
  return isStarted_;
}

bool ConnTimer::Online() const {
  std::shared_lock lock(lock_);
  return online_;
}

void ConnTimer::SetOnline(bool online) {
  std::unique_lock lock(lock_);
  online_ = online;
}

std::thread ConnTimer::cancelLocked() {
  if (isStarted_) {
    if (cancel_) cancel_->Set();
    cancel_.reset();
    isStarted_ = false;
  }
  return std::move(task_);
}

void ConnTimer::StopTimer() {
  std::thread previous;
  {
    std::unique_lock lock(lock_);
    previous = cancelLocked();
  }
  if (previous.joinable()) previous.join();
}

void ConnTimer::StartTimer(std::function<void()> action) {
  std::thread previous;
  {
    std::unique_lock lock(lock_);
    previous = cancelLocked();
    isStarted_ = true;
    cancel_ = std::make_shared<base::Event>();
    task_ = std::thread(&ConnTimer::run, this, cancel_, std::move(action));
  }
  if (previous.joinable()) previous.join();
}

void ConnTimer::run(std::shared_ptr<base::Event> cancel, std::function<void()> action) {
  logging::RunLoop("StartTimer", [&] {
    if (Delay > 0 && clock_.SleepFor(std::chrono::seconds(Delay), cancel.get())) {
      logging::Infof("<HubOfflineTimer> Offline timer stopped");
      return;
    }
    // Whether the delay ran out or was cancelled is decided where "hub_online" is handled:
    // an online message taken in before this runs cancels the delay, so no offline report can
    // follow it.
    auto expire = [this, cancel, action = std::move(action)] {
      bool cancelled = false;
      {
        std::unique_lock lock(lock_);
        // Cancelled just as it expired: the cancellation wins, or this delay would clear the
        // flag of a delay started after it.
        cancelled = cancel->IsSet();
        if (!cancelled) isStarted_ = false;
      }
      if (cancelled) {
        logging::Infof("<HubOfflineTimer> Offline timer stopped");
        return;
      }
      if (action) action();
    };
    if (post_) {
      post_(std::move(expire));
    } else {
      expire();
    }
  });
}

}  // namespace notification
