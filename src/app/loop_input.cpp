/*
 * Turns notifications into drain runs on the event loop. The waiter or a direct caller raises a
 * flag, and just the raise that finds it down posts a drain.
 */
#include "app/loop_input.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace app {

LoopInput::LoopInput(boost::asio::io_context& io, std::function<void(LoopInput&)> drain)
    : io_(io), drain_(std::move(drain)), waiter_([this] { Schedule(); }) {}

LoopInput::~LoopInput() {
  if (detach_) detach_(&waiter_);
  *self_ = nullptr;
}

void LoopInput::Watch(const std::function<void(base::Waiter*)>& attach,
                      std::function<void(base::Waiter*)> detach) {
  attach(&waiter_);
  detach_ = std::move(detach);
}

void LoopInput::Schedule() {
  if (scheduled_.exchange(true)) return;
  boost::asio::post(io_, [self = self_] {
    // The handler owns a share of the slot, so it can look for a destroyed input without touching
    // freed memory.
    if (*self != nullptr) (*self)->Drain();
  });
}

void LoopInput::Drain() {
  // Lowered first: what arrives while the drain runs schedules the next one.
  scheduled_.store(false);
  drain_(*this);
}

}  // namespace app
