#pragma once

#include <functional>
#include <mutex>

#include "base/error.hpp"
#include "korakit/message.hpp"

namespace timeline {

/// Where the timeline's answers and error reports go: one sink, which the service points at its
/// event loop (each message is posted there and published). Without a sink nothing is sent,
/// and nothing is kept for one set later.
///
/// Thread-safety: every method may be called from any thread; the sink runs on the thread that
/// delivers (the database thread) and must not wait.
class Outbound {
 public:
  using Sink = std::function<void(korakit::KoraMessage)>;

  /// Every message delivered from now on goes to `sink`.
  void SetSink(Sink sink);

  /// An answer to an app.
  void deliverAnswer(const korakit::KoraMessage& answer);
  /// The error report of a failed deletion.
  void deliverDeleteError(const base::Error& err);
  /// A report built only when there is a sink to take it.
  void deliverFreshReport(const std::function<korakit::KoraMessage()>& build);

 private:
  Sink sink() const;

  mutable std::mutex mu_;  // the sink is set on one thread and read on the database thread
  Sink sink_;
};

}  // namespace timeline
