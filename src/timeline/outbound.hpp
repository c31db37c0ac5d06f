#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/chan.hpp"
#include "base/error.hpp"
#include "korakit/message.hpp"

namespace timeline {

/// The subscriber queues answers and error reports go out on. Each queue in registration order
/// is given a bounded wait, and a queue that stays full loses only that message.
///
/// Thread-safety: every method may be called from any thread.
class Outbound {
 public:
  using Subscriber = std::shared_ptr<base::Chan<korakit::KoraMessage>>;

  /// A new queue (16 places); every message delivered from now on is offered to it.
  Subscriber Register();

  /// An answer to an app, the same message on every queue.
  void deliverAnswer(const korakit::KoraMessage& answer);
  /// The error report of a failed deletion, the same message on every queue.
  void deliverDeleteError(const base::Error& err);
  /// Reports built afresh for each queue, so each has its own identifier.
  void deliverFreshReports(const std::function<korakit::KoraMessage()>& build);

 private:
  void deliver(const std::function<korakit::KoraMessage()>& next, std::chrono::milliseconds wait,
               const std::function<void(const korakit::KoraMessage&)>& on_full);

  std::mutex mu_;
  std::vector<Subscriber> queues_;
};

}  // namespace timeline
