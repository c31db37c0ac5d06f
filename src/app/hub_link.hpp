#pragma once

// The hub link supervisor (the `webSockets` start step) and the site relay (`internalDb`).

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/loop_input.hpp"
#include "base/chan.hpp"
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
  /// Reads the readiness wait and the pause after a failed reload (and, for a site directory
  /// given below, the watcher's polling period); must outlive the link.
  base::Clock* clock = &base::SystemClock();
  /// The hub core client's own timings.
  tesselkit::tessel::Options client;
  /// The site watcher's directory; the fixed one when absent.
  std::optional<std::filesystem::path> site_dir;
};

/// Owns what the two start steps create: the hub core client and its hub data facade (lent
/// to the event router through `client()` and `hubView()`), the status loop, the
/// client's start task and the site watcher.
///
/// The steps are called once each, from one thread, `webSockets` first. The shutdown signal
/// and error queue passed to them must outlive the link; destroy the link only after the
/// shutdown signal is raised (its loops end on it), which stops the client and joins every
/// thread.
class HubLink {
 public:
  explicit HubLink(HubLinkOptions options = {});
  ~HubLink();
  HubLink(const HubLink&) = delete;
  HubLink& operator=(const HubLink&) = delete;

  /// Creates the client and the facade, starts the status loop and the
  /// client, and waits until the first full load was handed to the cache ("closed" when the
  /// shutdown signal comes first, "websockets not ready" after 60 s).
  base::Error webSockets(const config::AppConfig& cfg, const base::Event& shutdown);

  /// Starts the site watcher on `loop`, which hands each site identifier to the client's cache
  /// and stops on the shutdown signal; a watch that cannot start goes to `errors`. Returns at
  /// once. Needs `webSockets` to have run; the loop must be stopped before the link is
  /// destroyed.
  void internalDb(boost::asio::io_context& loop, const base::Event& shutdown,
                  base::Chan<base::Error>& errors);

  /// The hub core client and its hub data facade; null before `webSockets`.
  tesselkit::tessel::TesselClient* client() const { return client_.get(); }
  devices::Client* hubView() const { return facade_.get(); }

  /// Stops the hub core client, if one was created.
  void stopHubClient();

 private:
  using StatusQueue = base::Chan<tesselkit::tessel::ClientStatus>;

  void StatusLoop(StatusQueue& statuses, const base::Event& shutdown);
  // How one full reload went: handed over, failed (logged), or cut short by the shutdown.
  enum class Reload { kDone, kFailed, kShutdown };
  Reload FullReload(const base::Event& shutdown);

  const HubLinkOptions options_;
  std::unique_ptr<tesselkit::tessel::TesselClient> client_;
  std::unique_ptr<devices::Client> facade_;
  std::unique_ptr<site::Site> site_;
  std::unique_ptr<LoopInput> siteStop_;

  base::Event ready_;
  // Raised by readiness, by the end of the status loop and by a failed start: whatever ends
  // the readiness wait early.
  base::Event wake_;
  std::mutex start_mu_;
  base::Error start_err_;

  std::jthread status_loop_;
  std::jthread start_;
};

}  // namespace app
