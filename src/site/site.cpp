#include "site/site.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include "base/gofmt.hpp"
#include "logging/fault.hpp"
#include "logging/logger.hpp"
#include "site/path_error.hpp"
#include "site/polling_watcher.hpp"

namespace site {
namespace {

// The reread tasks of one watch. They are joined when the watch ends, so that `StartWatcher`
// returns only once nothing reads or hands out any more.
class Tasks {
 public:
  template <typename F>
  void Spawn(F f) {
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::jthread([f = std::move(f), done] {
                            f();
                            done->store(true);
                          }),
                          done});
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Reap() {
    std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  }
  std::vector<Task> tasks_;
};

base::Error ReadWholeFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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

std::string_view TrimLineBreaks(std::string_view s) {
  const auto first = s.find_first_not_of("\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of("\r\n") - first + 1);
}

void RunEvents(Site& site, PollingWatcher& watcher, const base::Event& shutdown) {
  Tasks rereads;
  bool closed = false;
  base::Select select;
  select.On(watcher.Events(), [&](std::optional<WatchEvent> ev) {
    if (!ev) {
      closed = true;
      return;
    }
    rereads.Spawn([&site] {
      logging::RunLoop("time.RereadSite", [&site] {
        if (auto err = site.RereadSite()) logging::Errorf("Error rereading site: %v", err);
      });
    });
  });
  select.On(watcher.Errors(), [](std::optional<base::Error> err) {
    if (err) logging::Fatalf("Watcher error: %s", err->text());
  });
  while (!closed) {
    if (select.Wait(shutdown) == base::Select::Outcome::kStopped) {
      logging::Infof("Stop Site watcher");
      // Close only raises a flag, so it needs no task of its own.
      watcher.Close();
      return;
    }
  }
}

}  // namespace

Site::Site() : Site(kSiteDir) {}

Site::Site(std::filesystem::path dir, base::Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

Site::Subscriber Site::RegisterMessageSubscriber() {
  auto ch = std::make_shared<base::Chan<std::string>>(kSubscriberCapacity);
  std::lock_guard lock(lock_);
  outboundMsg_.push_back(ch);
  return ch;
}

base::Error Site::StartWatcher(const base::Event& shutdown) {
  base::Error result;
  logging::RunLoop("StartWatcher", [&] {
    PollingWatcher watcher(clock_, 1);
    if (auto err = watcher.AddRecursive(dir_)) {
      result = base::Errorf("wtch site folder recursively err: %s", err.text());
      return;
    }
    std::jthread events([&] {
      logging::RunLoop("time.StartWatcher", [&] { RunEvents(*this, watcher, shutdown); });
    });
    // The first read comes through the event stream like any write, whether or not the file
    // ever changes.
    std::jthread first([&] {
      logging::RunLoop("TriggerEvent", [&] {
        if (watcher.WaitRunning()) watcher.TriggerEvent(WatchEvent{dir_.string()});
      });
    });
    watcher.Start(kPollPeriod);
  });
  return result;
}

base::Error Site::RereadSite() {
  std::string content;
  if (auto err = ReadWholeFile((dir_ / kSiteFile).string(), content)) return err;
  const std::string_view siteId = TrimLineBreaks(content);
  if (siteId.empty()) return base::Errorf("invalid siteId data=%s", content);
  dispatchNewSite(std::string(siteId));
  return {};
}

void Site::dispatchNewSite(const std::string& siteId) {
  std::vector<Subscriber> subscribers;
  {
    std::lock_guard lock(lock_);
    subscribers = outboundMsg_;
  }
  for (std::size_t i = 0; i < subscribers.size(); ++i) {
    if (!subscribers[i]->send_for(siteId, kOfferTimeout)) {
      logging::Warnf("<Site> Outbound[%d] msg channel full", i);
    }
  }
}

}  // namespace site
