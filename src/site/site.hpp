#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/event.hpp"

namespace site {

/// Where the hub's web application keeps the site identifier.
inline constexpr const char* kSiteDir = "/var/www/corvane/project/app/data/";
inline constexpr const char* kSiteFile = "site.data";

/// How often the directory is looked at.
inline constexpr std::chrono::seconds kPollPeriod{1};
/// How long each subscriber is given to take an identifier.
inline constexpr std::chrono::milliseconds kOfferTimeout{500};
/// Room in each subscriber queue.
inline constexpr std::size_t kSubscriberCapacity = 16;

/// The site identity watcher: reads the site identifier from "site.data" once at start and
/// again after every write anywhere in its directory tree, and offers it to every subscriber
/// queue (the site relay is the one in production), changed or not.
///
/// Thread-safety: `RegisterMessageSubscriber` and `RereadSite` may be called from any thread,
/// also while `StartWatcher` runs on the caller's thread. Subscribers are never removed.
class Site {
 public:
  using Subscriber = std::shared_ptr<base::Chan<std::string>>;

  /// Watches the fixed directory in real time.
  Site();
  /// Watches `dir` (tests: a temp directory), its polling period read through `clock`.
  explicit Site(std::filesystem::path dir, base::Clock& clock = base::SystemClock());
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  /// A new queue (16 places) that every identifier read from now on is offered to.
  Subscriber RegisterMessageSubscriber();

  /// Watches the directory until `shutdown`; the identifier is read once at start and after
  /// every write. Fails at once when the directory cannot be watched; otherwise returns
  /// success once the watcher has closed and every reread has finished. A watcher error
  /// (the directory removed, for one) is fatal: it is logged and the process ends.
  base::Error StartWatcher(const base::Event& shutdown);

  /// Reads "site.data", strips line breaks from both ends and offers the identifier to every
  /// subscriber; a read failure or an empty identifier is returned.
  base::Error RereadSite();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  void dispatchNewSite(const std::string& siteId);

  const std::filesystem::path dir_;
  base::Clock& clock_;
  std::mutex lock_;
  std::vector<Subscriber> outboundMsg_;
};

}  // namespace site
