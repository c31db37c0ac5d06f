#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "base/waiter.hpp"

namespace app {

/// A source the service's event loop watches (a channel, an event): each notification
/// schedules `drain` on the loop, at most once until it has run, so a burst costs one wake-up,
/// not one each. `drain` gets the input so that it can schedule itself again when it leaves
/// work behind.
///
/// Thread-safety: `Schedule` may be called from any thread; `drain` runs on the loop. Destroy
/// it on the loop, or while the loop does not run, and not from inside its own drain.
class LoopInput {
 public:
  LoopInput(boost::asio::io_context& io, std::function<void(LoopInput&)> drain);
  ~LoopInput();
  LoopInput(const LoopInput&) = delete;
  LoopInput& operator=(const LoopInput&) = delete;

  /// Attaches the waiter with `attach` now and detaches it with `detach` when destroyed.
  void Watch(const std::function<void(base::Waiter*)>& attach,
             std::function<void(base::Waiter*)> detach);

  /// Runs the drain on the loop soon, unless it is already due.
  void Schedule();

 private:
  void Drain();

  boost::asio::io_context& io_;
  const std::function<void(LoopInput&)> drain_;
  std::atomic<bool> scheduled_{false};
  // What a scheduled drain reaches the input through; cleared when the input goes, so that a
  // drain still queued on the loop then does nothing. Read and cleared on the loop only.
  const std::shared_ptr<LoopInput*> self_ = std::make_shared<LoopInput*>(this);
  base::Waiter waiter_;
  std::function<void(base::Waiter*)> detach_;
};

}  // namespace app
