#pragma once

// The answer to "why was I (not) notified?" while the service runs: what the engine decided for
// the messages it handled, counted by reason, with the latest decisions kept for a look.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/clock.hpp"
#include "notification/decision.hpp"
#include "timeline/db_worker.hpp"

namespace app {

/// Counts the engine's decisions and the apps' timeline requests and writes them, with the
/// bus's overflows and the timeline's write counters, as one line: every `period` when something
/// changed, at stop when something changed since the last line, and on request (`Dump`, SIGUSR1)
/// together with the last 100 decisions.
///
/// Thread-safety: none; everything runs on the service's event loop. The clock and the loop
/// must outlive it.
class Tally {
 public:
  /// Where the counters of the others come from.
  struct Sources {
    std::function<std::uint64_t()> busOverflows;
    std::function<timeline::WriteCounters()> timelineWrites;
  };

  static constexpr std::size_t kRecent = 100;

  Tally(boost::asio::io_context& loop, base::Clock& clock, Sources sources,
        std::chrono::milliseconds period = std::chrono::minutes(10));
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;

  /// Counts one decision on the message that came on `topic`.
  void Count(const std::string& topic, const notification::Decision& decision);
  /// Counts an app's timeline request, which the timeline answers: a message in, not a drop,
  /// whatever the engine made of it (kept with the last decisions as the engine's).
  void CountTimelineRequest(const std::string& topic, const notification::Decision& decision);

  /// Starts the periodic line.
  void Start();
  /// Stops the periodic line and writes the line if something changed since the last one.
  void Stop();
  /// Writes the line and the last decisions, oldest first, whatever changed.
  void Dump();

  /// The counters line: "[stats] Messages: in=… reported=… delayed=… dropped=… (reason=n, …)
  /// timeline requests=… bus overflows=…; timeline stored=… batches=… retries=… dropped=…
  /// refused=…".
  std::string Line() const;
  /// The last decisions, oldest first: "<time> <topic> <decision>".
  std::vector<std::string> Recent() const;

 private:
  struct Figures {
    std::array<std::uint64_t, notification::kReasonCount> byReason{};
    std::uint64_t timelineRequests = 0;
    std::uint64_t busOverflows = 0;
    timeline::WriteCounters writes;
    friend bool operator==(const Figures&, const Figures&) = default;
  };
  Figures now() const;
  void remember(const std::string& topic, const notification::Decision& decision);
  void schedule();
  void writeIfChanged();

  // One of the last decisions; formatted only when asked for, as every message makes one.
  struct Entry {
    std::chrono::system_clock::time_point at;
    std::string topic;
    notification::Decision decision;
  };

  boost::asio::io_context& loop_;
  base::Clock& clock_;
  const Sources sources_;
  const std::chrono::milliseconds period_;
  std::array<std::uint64_t, notification::kReasonCount> byReason_{};
  std::uint64_t timelineRequests_ = 0;
  std::array<Entry, kRecent> recent_;  // a ring: the next to replace at `next_`
  std::size_t next_ = 0;
  std::uint64_t counted_ = 0;
  Figures written_;
  std::unique_ptr<base::LoopTimer> timer_;
};

}  // namespace app
