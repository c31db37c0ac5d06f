#pragma once

// The hub link supervisor (the `webSockets` start step) and the site watcher (`internalDb`).

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/event.hpp"
#include "config/config.hpp"
#include "devices/hub_view.hpp"
#include "events/catalogue.hpp"
#include "site/site.hpp"
#include "tesselkit/tessel/tessel.hpp"

namespace app {

/// The components of a full reload, in the order they are asked for and applied.
inline const std::vector<std::string> kHubComponents = {"house", "area", "room", "device",
                                                        "shortcut"};
/// How long `webSockets` waits for the first full load.
inline constexpr std::chrono::seconds kReadyTimeout{60};
/// The pause after a failed reload request.
inline constexpr std::chrono::milliseconds kReloadErrorPause{400};

struct HubLinkOptions {
  /// Arms the readiness wait and the pause after a failed reload (and, for a site directory
  /// given below, the watcher's polling period); must outlive the link.
  base::Clock* clock = &base::SystemClock();
  /// The hub core client's own timings.
  tesselkit::tessel::Options client;
  /// The site watcher's directory; the fixed one when absent.
  std::optional<std::filesystem::path> site_dir;
};

/// Owns what the two start steps create on the service's event loop: the hub core client and
/// its hub data facade (lent to the event router through `client()` and `hubView()`), the
/// handling of the link's statuses (a full reload for every new connection) and the site
/// watcher.
///
/// The steps are called once each, from one thread other than the loop's, `webSockets` first;
/// `Stop` ends both on the loop. The shutdown signal passed to `webSockets` must outlive its
/// wait; destroy the link only once the loop has stopped running.
class HubLink {
 public:
  HubLink(boost::asio::io_context& loop, HubLinkOptions options = {});
  ~HubLink();
  HubLink(const HubLink&) = delete;
  HubLink& operator=(const HubLink&) = delete;

  /// Creates the client and the facade, starts the client on the loop, and waits until the
  /// first full load is in the cache ("closed" when the shutdown signal comes first,
  /// "websockets not ready" after 60 s).
  base::Error webSockets(const config::AppConfig& cfg, const base::Event& shutdown);

  /// Starts the site watcher on the loop, which hands each site identifier to the client's
  /// cache; a watch that cannot start is handed to `fail`, on the loop. Returns at once. Needs
  /// `webSockets` to have run; after `Stop` the watcher does not start.
  void internalDb(std::function<void(base::Error)> fail);

  /// On the loop, in reverse of the start: stops the site watcher ("Shutting down internalDb")
  /// and the status handling ("Client status loop stopped"); a status that comes later is not
  /// acted on. Idempotent.
  void Stop();

  /// The hub core client and its hub data facade; null before `webSockets`. The client
  /// belongs to the loop's thread.
  tesselkit::tessel::TesselClient* client() const { return client_.get(); }
  devices::Client* hubView() const { return facade_.get(); }

  /// Stops the hub core client on the loop, if one was created, and waits (bounded) until it
  /// has stopped.
  void stopHubClient();

  /// What the client reports about the link, on the loop's thread. Statuses are handled one
  /// at a time: the next waits until the reload the previous one asked for has ended.
  void OnStatus(tesselkit::tessel::ClientStatus status);

 private:
  void NextStatus();
  void FullReload(tesselkit::tessel::ClientStatus status);
  void Reloaded(tesselkit::tessel::ClientStatus status,
                base::Result<tesselkit::model::TesselMsg> reply);
  // The reload for `status` ended (`loaded`: into the cache); the next status is taken.
  void Next(bool loaded, tesselkit::tessel::ClientStatus status);

  boost::asio::io_context& loop_;
  const HubLinkOptions options_;
  std::unique_ptr<tesselkit::tessel::TesselClient> client_;
  std::unique_ptr<devices::Client> facade_;
  std::unique_ptr<site::Site> site_;  // on the loop, once it has started

  // The status handling, on the loop.
  std::deque<tesselkit::tessel::ClientStatus> statuses_;
  bool reloading_ = false;
  bool stopped_ = false;  // `Stop` has run
  // The connect sequence reports "recovered" and then "online" for one and the same new
  // connection; the hub data is loaded once for it.
  bool loadedOnRecovered_ = false;
  std::unique_ptr<base::LoopTimer> pause_;
  std::unique_ptr<base::LoopTimer> readiness_;

  base::Event ready_;
  // Raised by readiness, by the readiness timer and by a failed start: whatever ends the
  // readiness wait early.
  base::Event wake_;
  std::mutex start_mu_;
  base::Error start_err_;
};

}  // namespace app
