#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace site {

/// One change seen by the watcher: the path whose modification time moved.
struct WatchEvent {
  std::string path;
};

/// Watches one directory tree by looking at it: each `Poll` lists the tree and reports a write
/// for each entry (the directory itself included) whose modification time changed since the
/// previous look. Creating, removing or renaming an entry changes its directory's time, so
/// those show up as a write of the directory. Only the first `max_events` writes of a look are
/// reported; the rest of that look is dropped. A failed look (the directory removed, for one)
/// is returned and the previous state kept. The caller decides when to look. Not thread-safe.
class PollingWatcher {
 public:
  explicit PollingWatcher(std::size_t max_events);

  /// Watches `dir` and everything beneath it from now on; its current state is the baseline.
  base::Error AddRecursive(const std::filesystem::path& dir);

  /// Looks at the tree once and adds this look's writes to `writes`.
  base::Error Poll(std::vector<WatchEvent>& writes);

 private:
  using Times = std::map<std::string, std::timespec, std::less<>>;

  base::Error Scan(Times& out, bool& complete) const;

  const std::size_t max_events_;
  std::filesystem::path root_;
  Times times_;
};

}  // namespace site
