/*
 * Passes the ID held in `kSiteFile` to `receiver_`, once after `Start` and again after each poll
 * that saw a write. `Start` takes the watcher's baseline, posts the first read to `loop_` and arms
 * a timer; each poll arms the next until `Stop` sets `stopped_`.
 */
#include "site/site.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/gofmt.hpp"
#include "logging/fault.hpp"
#include "logging/logger.hpp"
#include "site/path_error.hpp"
#include "site/polling_watcher.hpp"

namespace site {
namespace {

base::Error ReadWholeFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because `close` may change `errno`.
      const int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

// Spaces and inner breaks stay: "\r\n42\n" gives "42".
std::string_view TrimLineBreaks(std::string_view s) {
  const auto first = s.find_first_not_of("\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of("\r\n") - first + 1);
}

}  // namespace

Site::Site(boost::asio::io_context& loop, Receiver receiver)
    : Site(loop, kSiteDir, base::SystemClock(), std::move(receiver)) {}

// One event per look is enough, as `poll` only asks whether there was any.
Site::Site(boost::asio::io_context& loop, std::filesystem::path dir, base::Clock& clock,
           Receiver receiver)
    : loop_(loop),
      dir_(std::move(dir)),
      clock_(clock),
      receiver_(std::move(receiver)),
      watcher_(1) {}

base::Error Site::Start() {
  // The baseline comes before the first read, so a write between the two is caught by a later
  // poll.
  if (auto err = watcher_.AddRecursive(dir_)) {
    return base::Errorf("wtch site folder recursively err: %s", err.text());
  }
  // The first read comes like the read after a write, whether or not the file ever changes.
  boost::asio::post(loop_, [this] {
    // `Stop` may have run since this was posted.
    if (!stopped_) reread();
  });
  schedule();
  return {};
}

void Site::Stop() {
  if (stopped_) return;
  stopped_ = true;
  timer_.reset();
  logging::Infof("Stop Site watcher");
}

void Site::schedule() {
  timer_ = clock_.After(loop_, kPollPeriod, [this] { poll(); });
}

void Site::poll() {
  std::vector<WatchEvent> writes;
  if (auto err = watcher_.Poll(writes)) logging::Fatalf("Watcher error: %s", err.text());
  // A change to any entry under `dir_` counts, so the receiver can get the same ID again.
  if (!writes.empty()) reread();
  // Checked after the reread, since the receiver may call `Stop`.
  if (!stopped_) schedule();
}

void Site::reread() {
  logging::RunLoop("time.RereadSite", [this] {
    if (auto err = RereadSite()) logging::Errorf("Error rereading site: %v", err);
  });
}

base::Error Site::RereadSite() {
  std::string content;
  if (auto err = ReadWholeFile((dir_ / kSiteFile).string(), content)) return err;
  const std::string_view siteId = TrimLineBreaks(content);
  // An empty ID is logged by `reread` and does not reach the receiver.
  if (siteId.empty()) return base::Errorf("invalid siteId data=%s", content);
  receiver_(std::string(siteId));
  return {};
}

}  // namespace site
