#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "site/polling_watcher.hpp"

namespace site {

/// Where the hub's web application keeps the site identifier.
inline constexpr const char* kSiteDir = "/var/www/corvane/project/app/data/";
inline constexpr const char* kSiteFile = "site.data";

/// How often the directory is looked at.
inline constexpr std::chrono::seconds kPollPeriod{1};

/// The site identity watcher, on the service's event loop: reads the site identifier from
/// "site.data" once at start and again after every write anywhere in its directory tree, and
/// hands it to its receiver, changed or not. The tree is looked at every second by a timer on
/// the loop; a cycle with writes gives one reread.
///
/// Thread-safety: everything runs on the loop's thread, `RereadSite` also on any one thread
/// while the watch is not started. The loop must outlive the watcher.
class Site {
 public:
  /// Receives each identifier read, on the loop's thread.
  using Receiver = std::function<void(const std::string& siteId)>;

  /// Watches the fixed directory in real time.
  Site(boost::asio::io_context& loop, Receiver receiver);
  /// Watches `dir` (tests: a temp directory), its polling period read through `clock`.
  Site(boost::asio::io_context& loop, std::filesystem::path dir, base::Clock& clock,
       Receiver receiver);
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  /// Takes the tree's state as the baseline and starts the watch: the identifier is read at
  /// once on the loop, then after every write. Fails at once when the directory cannot be
  /// watched. A later failed look at the tree (the directory removed, for one) is fatal: it is
  /// logged and the process ends. Once only.
  base::Error Start();

  /// Ends the watch ("Stop Site watcher"); idempotent.
  void Stop();

  /// Reads "site.data", strips line breaks from both ends and hands the identifier on; a read
  /// failure or an empty identifier is returned.
  base::Error RereadSite();

 private:
  void schedule();
  void poll();
  void reread();

  boost::asio::io_context& loop_;
  const std::filesystem::path dir_;
  base::Clock& clock_;
  const Receiver receiver_;
  PollingWatcher watcher_;
  std::unique_ptr<base::LoopTimer> timer_;
  bool stopped_ = false;
};

}  // namespace site
