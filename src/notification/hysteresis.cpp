// Hub connectivity: "hub_offline" waits out short drops before it is reported, and "hub_online"
// is reported only after an offline report went out.

#include <chrono>
#include <mutex>
#include <utility>

#include "logging/fault.hpp"
#include "logging/logger.hpp"
#include "notification/conn_timer.hpp"
#include "notification/notification.hpp"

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

void Notification::onlineOfflineHysteresis(const kora::ExtendedKoraMsg& msg) {
  const bool online = ConnStatus.Online();
  const bool started = ConnStatus.Started();
  if (msg.AlarmName == "hub_online") {
    logging::Infof("HubOnline evt timer=%t online=%t", started, online);
    if (started) {
      // The drop was shorter than the delay: the hub never counted as offline.
      ConnStatus.StopTimer();
      return;
    }
    if (online) {
      logging::Infof("<HubOfflineTimer> Unexpected online event");
      return;
    }
    logging::Infof("<HubOfflineTimer> Send online evt");
    ConnStatus.SetOnline(true);
    if (base::Error err = sendNotification(msg)) {
      logging::Errorf("Send online notif err: %v", err);
    }
    return;
  }

  logging::Infof("HubOffline evt timer=%t online=%t", started, online);
  if (!online || started) return;
  ConnStatus.StartTimer([this, offline = msg] {
    ConnStatus.SetOnline(false);
    logging::Infof("<HubOfflineTimer> Send offline evt");
    if (base::Error err = sendNotification(offline)) {
      logging::Errorf("Send offline notif err: %v", err);
    }
  });
}

}  // namespace notification
