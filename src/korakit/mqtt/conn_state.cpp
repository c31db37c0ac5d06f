/*
 * Keeps the connected flag, the loss counter and the stop event under one mutex, and lets threads
 * wait for a connection or a stop. A caller reads Epoch while connecting and passes it to
 * OnConnect, which drops it if a loss or stop has raised the counter since: a report made at 3 is
 * ignored once the counter is 4.
 */
#include "korakit/mqtt/conn_state.hpp"

namespace korakit {

const base::Error errConnectionLost = base::Error::New("connection_lost");
const base::Error errTokenTimeout = base::Error::New("timeout");

ConnStateT::ConnStateT() : done_(std::make_shared<base::Event>()) {}

void ConnStateT::Init() {
  std::lock_guard lock(mu_);
  connected_ = false;
  done_ = std::make_shared<base::Event>();
}

std::uint64_t ConnStateT::Epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

void ConnStateT::OnConnect(std::uint64_t epoch) {
  {
    std::lock_guard lock(mu_);
    if (epoch != epoch_) return;
    connected_ = true;
  }
  cv_.notify_all();
}

// Wakes nobody, since WaitConnected waits only for a connection or a stop.
void ConnStateT::OnConnectionLost() {
  std::lock_guard lock(mu_);
  ++epoch_;
  connected_ = false;
}

void ConnStateT::OnDone() {
  {
    std::lock_guard lock(mu_);
    done_->Set();
    ++epoch_;
    connected_ = false;
  }
  cv_.notify_all();
}

bool ConnStateT::IsConnected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

std::shared_ptr<const base::Event> ConnStateT::DoneC() const {
  std::lock_guard lock(mu_);
  return done_;
}

base::Error ConnStateT::WaitConnected(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (connected_) return {};
    if (done_->IsSet()) return errConnectionLost;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // The state may have changed just as the deadline passed, so it outranks the timeout.
      if (connected_) return {};
      if (done_->IsSet()) return errConnectionLost;
      return errTokenTimeout;
    }
  }
}

}  // namespace korakit
