#pragma once

// Helpers for tests that talk to a real broker: a thread-safe log capture with bounded waits,
// a clock that records the pauses it is asked for instead of sleeping, and a plain MQTT
// client that publishes and listens next to the code under test.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "base/chan.hpp"
#include "base/clock.hpp"
#include "logging/logger.hpp"

namespace testsupport {

inline constexpr std::chrono::seconds kWait{10};

struct LogLine {
  logging::Level level;
  std::string message;
};

/// Captures every log line, from any thread, while it lives.
class LogCapture {
 public:
  LogCapture() : state_(std::make_shared<State>()) {
    logging::SetSink(std::make_unique<Sink>(state_), logging::Level::kTrace);
  }
  ~LogCapture() { logging::SetSink(std::make_unique<Sink>(nullptr), logging::Level::kError); }

  std::vector<LogLine> Lines() const {
    std::lock_guard lock(state_->mu);
    return state_->lines;
  }

  /// The messages that start with `prefix`, in order.
  std::vector<std::string> Starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.message.compare(0, prefix.size(), prefix) == 0) out.push_back(l.message);
    }
    return out;
  }

  int Count(std::string_view prefix) const { return static_cast<int>(Starting(prefix).size()); }

  /// Waits until at least `n` messages start with `prefix`.
  bool WaitFor(std::string_view prefix, int n = 1, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] {
      int found = 0;
      for (const auto& l : state_->lines) {
        if (l.message.compare(0, prefix.size(), prefix) == 0) ++found;
      }
      return found >= n;
    });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<LogLine> lines;
  };
  class Sink final : public logging::Sink {
   public:
    explicit Sink(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void Emit(const logging::Entry& e) override {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mu);
        s_->lines.push_back({e.level, e.message});
      }
      s_->cv.notify_all();
    }

   private:
    std::shared_ptr<State> s_;
  };
  std::shared_ptr<State> state_;
};

/// Real time, except that pauses return at once (unless stopped) after being recorded;
/// `on_pause(n)` runs before the n-th pause (1-based) returns.
class RecordingClock final : public base::Clock {
 public:
  std::function<void(int)> on_pause;

  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
  bool SleepFor(Duration d, const base::Event* stop) override {
    int n;
    {
      std::lock_guard lock(mu_);
      pauses_.push_back(d);
      n = static_cast<int>(pauses_.size());
    }
    if (on_pause) on_pause(n);
    return stop != nullptr && stop->IsSet();
  }
  std::vector<Duration> Pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Duration> pauses_;
};

/// A plain MQTT client beside the code under test: publishes (waiting for the broker's
/// acknowledgement, so order and arrival are known) and collects what it subscribed to.
class PlainClient {
 public:
  struct Received {
    std::string topic;
    std::string payload;
  };

  PlainClient(const std::string& uri, const std::string& id)
      : client_(uri, id, static_cast<mqtt::iclient_persistence*>(nullptr)) {
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      received_.try_send(Received{m->get_topic(), m->get_payload_str()});
    });
    mqtt::connect_options opts;
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    opts.set_clean_session(true);
    client_.connect(opts)->wait();
  }
  ~PlainClient() {
    try {
      client_.disconnect()->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
    }
  }

  void Publish(const std::string& topic, const std::string& payload, int qos = 1) {
    client_.publish(topic, payload.data(), payload.size(), qos, false)->wait();
  }
  void Subscribe(const std::string& topic) { client_.subscribe(topic, 1)->wait(); }

  std::optional<Received> Next(std::chrono::milliseconds timeout = kWait) {
    return received_.recv_for(timeout);
  }

 private:
  mqtt::async_client client_;
  base::Chan<Received> received_{10000};
};

}  // namespace testsupport
