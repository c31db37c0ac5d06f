#include "site/polling_watcher.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/gofmt.hpp"
#include "site/path_error.hpp"

namespace site {
namespace {

bool SameTime(const std::timespec& a, const std::timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

PollingWatcher::PollingWatcher(std::size_t max_events) : max_events_(max_events) {}

base::Error PollingWatcher::AddRecursive(const std::filesystem::path& dir) {
  root_ = dir;
  Times now;
  bool complete = false;
  if (auto err = Scan(now, complete)) return err;
  if (!complete) return base::Errorf("list %s: the tree changed while it was read", root_.string());
  times_ = std::move(now);
  return {};
}

// Entries are looked at with lstat: a symbolic link is watched as itself, never followed, so a
// link loop cannot trap the walk.
base::Error PollingWatcher::Scan(Times& out, bool& complete) const {
  complete = false;
  struct stat st {};
  const std::string root = root_.string();
  if (::lstat(root.c_str(), &st) != 0) return PathError("lstat", root, errno);
  if (!S_ISDIR(st.st_mode)) return base::Errorf("%s is not a directory", root);
  out.emplace(root, st.st_mtim);

  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(
      root_, std::filesystem::directory_options::skip_permission_denied, ec);
  const std::filesystem::recursive_directory_iterator end;
  while (!ec && it != end) {
    const std::string path = it->path().string();
    // An entry that vanished between listing and looking is simply not there this cycle.
    if (::lstat(path.c_str(), &st) == 0) out.emplace(path, st.st_mtim);
    it.increment(ec);
  }
  // A walk cut short (a subdirectory removed under it, say) is not an error of the watch; the
  // next cycle looks again.
  complete = !ec;
  return {};
}

base::Error PollingWatcher::Poll(std::vector<WatchEvent>& writes) {
  Times now;
  bool complete = false;
  if (auto err = Scan(now, complete)) return err;
  if (!complete) return {};
  std::size_t found = 0;
  for (const auto& [path, time] : now) {
    if (found >= max_events_) break;
    auto old = times_.find(path);
    if (old != times_.end() && !SameTime(old->second, time)) {
      writes.push_back({path});
      ++found;
    }
  }
  times_ = std::move(now);
  return {};
}

}  // namespace site
