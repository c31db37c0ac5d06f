/*
 * Connects to the hub core, keeps the infrastructure cache loaded, and stops both on shutdown.
 * webSockets creates the client, so it has to run before internalDb, and it blocks its caller
 * until the first load succeeds, startup fails or shutdown is signalled. The client, timers and
 * status queue are worked on the loop. There a status passes from OnStatus to NextStatus, which
 * may start an asynchronous reload; its reply goes through Reloaded to Next, which resumes the
 * queue.
 */
#include "app/hub_link.hpp"

#include <future>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/gofmt.hpp"
#include "base/waiter.hpp"
#include "logging/fault.hpp"
#include "logging/logger.hpp"

namespace app {
namespace {

using tesselkit::tessel::ClientStatus;

// How long `stopHubClient` waits for the loop to stop the client.
constexpr std::chrono::seconds kStopWait{2};

}  // namespace

HubLink::HubLink(boost::asio::io_context& loop, HubLinkOptions options)
    : loop_(loop), options_(std::move(options)) {}

HubLink::~HubLink() = default;

// ---- webSockets --------------------------------------------------------------------------------

base::Error HubLink::webSockets(const config::AppConfig& cfg, const base::Event& shutdown) {
  client_ = tesselkit::tessel::NewTesselClient(loop_, cfg.TesselEndpoint, options_.client);
  facade_ = devices::NewClient(client_->InfraClient);

  boost::asio::post(loop_, [this] {
    // The timer sets only wake_, so on a timeout the waiting caller finds ready_ unset and returns
    // an error.
    readiness_ = options_.clock->After(loop_, kReadyTimeout, [this] { wake_.Set(); });
    // Registered before Start, so that no early status is missed.
    client_->OnStatus([this](ClientStatus status) { OnStatus(status); });
    // An unreachable hub core is bounded by the readiness wait and the shutdown signal: the
    // client goes on trying meanwhile.
    client_->Start([this](base::Error err) {
      if (!err) return;
      {
        // Written on the loop but read by the thread waiting in webSockets, hence the lock. It is
        // stored before wake_ is set, so the woken caller finds it.
        std::lock_guard lock(start_mu_);
        start_err_ = err;
      }
      wake_.Set();
    });
  });

  base::Waiter w;
  shutdown.Attach(&w);
  wake_.Attach(&w);
  while (!shutdown.IsSet() && !wake_.IsSet()) w.Wait();
  wake_.Detach(&w);
  shutdown.Detach(&w);
  // Shutdown wins over readiness, and readiness wins over a start error.
  if (shutdown.IsSet()) return base::Error::New("closed");
  if (ready_.IsSet()) return {};
  {
    std::lock_guard lock(start_mu_);
    if (start_err_) return start_err_;
  }
  return base::Error::New("websockets not ready");
}

void HubLink::OnStatus(ClientStatus status) {
  // A status that comes after the signal is not acted on: a reload then would only start the
  // stopped client again.
  if (stopped_) return;
  statuses_.push_back(status);
  logging::RunLoop("webSockets", [this] { NextStatus(); });
}

void HubLink::NextStatus() {
  // One reload runs at a time: FullReload sets reloading_, which ends this loop, and later
  // statuses stay queued until Next clears it.
  while (!reloading_ && !stopped_ && !statuses_.empty()) {
    const ClientStatus status = statuses_.front();
    statuses_.pop_front();
    switch (status) {
      case ClientStatus::kOnline:
      case ClientStatus::kRecovered: {
        logging::Debugf("Tessel online");
        // After kRecovered loads successfully, the following kOnline is skipped once. With
        // kRecovered, kOffline, kOnline the flag is cleared in between, so kOnline reloads.
        const bool same_connection = status == ClientStatus::kOnline && loadedOnRecovered_;
        loadedOnRecovered_ = false;
        if (!same_connection) FullReload(status);
        break;
      }
      case ClientStatus::kOffline:
        logging::Warnf("Tessel Offline");
        loadedOnRecovered_ = false;
        break;
      default:
        break;
    }
  }
}

void HubLink::FullReload(ClientStatus status) {
  reloading_ = true;
  client_->GetInfrastructure(kHubComponents, [this, status](auto reply) {
    logging::RunLoop("webSockets", [&] { Reloaded(status, std::move(reply)); });
  });
}

void HubLink::Reloaded(ClientStatus status, base::Result<tesselkit::model::TesselMsg> reply) {
  if (!reply.ok()) {
    logging::Warnf("Get infrastructure err: %v", reply.error());
    // reloading_ stays set during the pause, so queued statuses wait too. The failed load is not
    // repeated by itself; the next online or recovered status brings a new one.
    pause_ = options_.clock->After(loop_, kReloadErrorPause, [this] {
      logging::RunLoop("webSockets", [this] { Next(false, {}); });
    });
    return;
  }
  if (base::Error err = reply->Msg.UnmarshalDataParam()) {
    logging::Warnf("Unmarshall infra msg err: %v", err);
    Next(false, status);
    return;
  }
  logging::Infof("Reload infrastructure msg len=%d", reply->Msg.Data.ParamRaw.Text.size());
  client_->Apply(tesselkit::infrastructure::UpdateEvent{std::move(*reply), kHubComponents});
  // Only the first successful load gets here. ready_ is set before wake_, so the woken caller sees
  // it.
  if (!ready_.IsSet()) {
    logging::Infof("Tessel WebSockets ready");
    readiness_.reset();
    ready_.Set();
    wake_.Set();
  }
  Next(true, status);
}

void HubLink::Next(bool loaded, ClientStatus status) {
  reloading_ = false;
  loadedOnRecovered_ = loaded && status == ClientStatus::kRecovered;
  NextStatus();
}

// ---- internalDb --------------------------------------------------------------------------------

void HubLink::internalDb(std::function<void(base::Error)> fail) {
  boost::asio::post(loop_, [this, fail = std::move(fail)] {
    if (stopped_) return;
    tesselkit::infrastructure::Infrastructure& infra = client_->InfraClient;
    // Holds a reference into client_, which must therefore outlive the site watcher.
    auto toCache = [&infra](const std::string& siteId) { infra.UpdateSiteId(siteId); };
    auto site = options_.site_dir ? std::make_unique<site::Site>(loop_, *options_.site_dir,
                                                                 *options_.clock, toCache)
                                  : std::make_unique<site::Site>(loop_, toCache);
    if (base::Error err = site->Start()) {
      fail(base::Errorf("start site watcher err: %w", err));
      return;
    }
    // Kept only once started, so Stop never meets a watcher whose start failed.
    site_ = std::move(site);
  });
}

void HubLink::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (site_) {
    site_->Stop();
    logging::Infof("Shutting down internalDb");
  }
  statuses_.clear();
  pause_.reset();
  logging::Debugf("Client status loop stopped");
}

void HubLink::stopHubClient() {
  if (!client_) return;
  // Shared with the posted handler, which may still run after the wait below has timed out and
  // this function has returned. Call this off the loop's thread, or the wait holds up the very
  // handler it waits for.
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  boost::asio::post(loop_, [this, stopped] {
    client_->Stop();
    stopped->set_value();
  });
  // A loop that no longer runs (a fault ended it) cannot stop the client; the process ends
  // all the same.
  done.wait_for(kStopWait);
}

}  // namespace app
