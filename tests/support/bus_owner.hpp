#pragma once

// The owner's side of a bus transport in tests: a thread of its own that, woken through the
// transport's `on_incoming`, has what waits handed over one publication at a time, as the
// service's event loop does. Stopped, and joined, before the transport goes.
//
//   testsupport::BusOwner owner;
//   options.on_incoming = owner.Waker();
//   auto t = korakit::NewMqttTransport(settings, {}, options);
//   owner.Run([&t](std::size_t n) { return t->DeliverPending(n); });

#include <cstddef>
#include <functional>
#include <thread>

#include "base/chan.hpp"

namespace testsupport {

class BusOwner {
 public:
  BusOwner() = default;
  BusOwner(const BusOwner&) = delete;
  BusOwner& operator=(const BusOwner&) = delete;
  ~BusOwner() { Stop(); }

  /// For `on_incoming`: wakes the owner; never blocks.
  std::function<void()> Waker() {
    return [this] { wakes_.try_send(true); };
  }

  /// Takes with `deliver` (a `DeliverPending`) from now on. It tells the transport at once that
  /// it has an owner taking, as the service's loop does with its first drain.
  void Run(std::function<std::size_t(std::size_t)> deliver) {
    thread_ = std::thread([this, deliver = std::move(deliver)] {
      deliver(0);
      while (wakes_.recv()) {
        while (deliver(1) > 0) {
        }
      }
    });
  }

  /// Ends the thread once the delivery in hand has returned.
  void Stop() {
    wakes_.close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::Chan<bool> wakes_{1};
  std::thread thread_;
};

}  // namespace testsupport
