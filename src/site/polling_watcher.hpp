#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "base/chan.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/event.hpp"

namespace site {

/// One change seen by the watcher: the path whose modification time moved, or whatever an
/// injected event names.
struct WatchEvent {
  std::string path;
};

/// Watches one directory tree by polling: every period it lists the tree and reports a write
/// event for each entry (the directory itself included) whose modification time changed since
/// the previous look. Creating, removing or renaming an entry changes its directory's time, so
/// those show up as a write of the directory. Only the first `max_events` writes of a cycle are
/// reported; the rest of that cycle is dropped.
///
/// `Events()` is closed when the watcher closes, so a consumer sees the end there. A failed
/// look at the tree (the directory removed, for one) goes to `Errors()` and the previous state
/// is kept. Both are handed over waiting until taken or the watcher closes.
///
/// Thread-safety: `AddRecursive` and `Start` belong to one thread; `WaitRunning`,
/// `TriggerEvent`, `Close` and the channels may be used from any thread.
class PollingWatcher {
 public:
  PollingWatcher(base::Clock& clock, std::size_t max_events);
  ~PollingWatcher();
  PollingWatcher(const PollingWatcher&) = delete;
  PollingWatcher& operator=(const PollingWatcher&) = delete;

  /// Watches `dir` and everything beneath it from now on; its current state is the baseline.
  base::Error AddRecursive(const std::filesystem::path& dir);

  /// Polls every `period` (read through the clock) until `Close`.
  void Start(base::Clock::Duration period);

  /// Waits until `Start` runs; false when the watcher closed first.
  bool WaitRunning() const;

  /// Puts `event` on the event stream, outside the per-cycle limit; waits until it is taken or
  /// the watcher closes (false then).
  bool TriggerEvent(WatchEvent event);

  /// Ends `Start` and closes the event stream; idempotent.
  void Close();

  base::Chan<WatchEvent>& Events() { return events_; }
  base::Chan<base::Error>& Errors() { return errors_; }

 private:
  using Times = std::map<std::string, std::timespec, std::less<>>;

  base::Error Scan(Times& out, bool& complete) const;
  void PollOnce();

  base::Clock& clock_;
  const std::size_t max_events_;
  std::filesystem::path root_;
  Times times_;
  base::Chan<WatchEvent> events_{1};
  base::Chan<base::Error> errors_{1};
  base::Event running_;
  base::Event closed_;
  std::once_flag close_once_;
};

}  // namespace site
