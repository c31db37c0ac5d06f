// Outbound delivery: answers and error reports handed to the one sink.

#include "timeline/outbound.hpp"

#include <utility>

#include "korakit/error_report.hpp"

namespace timeline {

void Outbound::SetSink(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

// Copies the sink under the lock and lets the caller run the copy after release, so a slow sink
// does not block SetSink and a sink may itself call SetSink without deadlock.
Outbound::Sink Outbound::sink() const {
  std::lock_guard lock(mu_);
  return sink_;
}

void Outbound::deliverAnswer(const korakit::KoraMessage& answer) {
  if (Sink s = sink()) s(answer);
}

void Outbound::deliverDeleteError(const base::Error& err) {
  if (Sink s = sink()) {
    s(korakit::GenErrorReport("delete failed", err, "cmd.timeline.delete", "slate_kite"));
  }
}

// `build` runs on the calling thread before this returns, so it may capture locals by reference.
void Outbound::deliverFreshReport(const std::function<korakit::KoraMessage()>& build) {
  if (Sink s = sink()) s(build());
}

}  // namespace timeline
