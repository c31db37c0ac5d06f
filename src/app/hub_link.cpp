#include "app/hub_link.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "base/gofmt.hpp"
#include "base/waiter.hpp"
#include "logging/fault.hpp"
#include "logging/logger.hpp"

namespace app {
namespace {

using tesselkit::tessel::ClientStatus;

constexpr std::size_t kStatusCapacity = 10;

}  // namespace

HubLink::HubLink(HubLinkOptions options) : options_(std::move(options)) {}

HubLink::~HubLink() {
  // The loops end on the shutdown signal; stopping the client first ends a request the status
  // loop may be waiting on.
  if (client_) client_->Stop();
  if (status_loop_.joinable()) status_loop_.join();
  if (client_) client_->Stop();
  if (start_.joinable()) start_.join();
}

// ---- webSockets --------------------------------------------------------------------------------

base::Error HubLink::webSockets(const config::AppConfig& cfg, const base::Event& shutdown) {
  client_ = tesselkit::tessel::NewTesselClient(cfg.TesselEndpoint, options_.client);
  facade_ = devices::NewClient(client_->InfraClient);

  auto statuses = std::make_shared<StatusQueue>(kStatusCapacity);
  client_->statusWatchdog = statuses;
  status_loop_ = std::jthread([this, statuses, &shutdown] { StatusLoop(*statuses, shutdown); });

  // The client connects on a task of its own, so that an unreachable hub core is bounded by
  // the readiness wait and the shutdown signal instead of holding up the start for ever.
  start_ = std::jthread([this] {
    if (base::Error err = client_->Start()) {
      {
        std::lock_guard lock(start_mu_);
        start_err_ = err;
      }
      wake_.Set();
    }
  });

  // The status loop may be busy with a request when the shutdown signal comes; the wait ends
  // on the signal itself.
  std::jthread watch([this, &shutdown] {
    base::Waiter w;
    shutdown.Attach(&w);
    wake_.Attach(&w);
    while (!shutdown.IsSet() && !wake_.IsSet()) w.Wait();
    wake_.Detach(&w);
    shutdown.Detach(&w);
    wake_.Set();
  });
  options_.clock->SleepFor(kReadyTimeout, &wake_);
  wake_.Set();  // ends the watch after a time-out
  watch.join();
  if (shutdown.IsSet()) return base::Error::New("closed");
  if (ready_.IsSet()) return {};
  {
    std::lock_guard lock(start_mu_);
    if (start_err_) return start_err_;
  }
  return base::Error::New("websockets not ready");
}

void HubLink::StatusLoop(StatusQueue& statuses, const base::Event& shutdown) {
  logging::RunLoop("webSockets", [&] {
    // The connect sequence reports "recovered" and then "online" for one and the same new
    // connection; the hub data is loaded once for it.
    bool loaded_on_recovered = false;
    for (;;) {
      std::optional<ClientStatus> status = statuses.recv(shutdown);
      // A status still queued when the signal comes is not acted on: a reload then would only
      // start the stopped client again.
      if (!status || shutdown.IsSet()) {
        if (shutdown.IsSet()) logging::Debugf("Client status loop stopped");
        return;
      }
      switch (*status) {
        case ClientStatus::kOnline:
        case ClientStatus::kRecovered: {
          logging::Debugf("Tessel online");
          const bool same_connection = *status == ClientStatus::kOnline && loaded_on_recovered;
          loaded_on_recovered = false;
          if (same_connection) break;
          const Reload r = FullReload(shutdown);
          if (r == Reload::kShutdown) return;
          loaded_on_recovered = r == Reload::kDone && *status == ClientStatus::kRecovered;
          break;
        }
        case ClientStatus::kOffline:
          logging::Warnf("Tessel Offline");
          loaded_on_recovered = false;
          break;
        default:
          break;
      }
    }
  });
  wake_.Set();
}

HubLink::Reload HubLink::FullReload(const base::Event& shutdown) {
  auto reply = client_->GetInfrastructure(kHubComponents);
  if (!reply.ok()) {
    logging::Warnf("Get infrastructure err: %v", reply.error());
    options_.clock->SleepFor(kReloadErrorPause, &shutdown);
    return Reload::kFailed;
  }
  if (base::Error err = reply->Msg.UnmarshalDataParam()) {
    logging::Warnf("Unmarshall infra msg err: %v", err);
    return Reload::kFailed;
  }
  logging::Infof("Reload infrastructure msg len=%d", reply->Msg.Data.ParamRaw.Text.size());
  tesselkit::infrastructure::UpdateEvent update{std::move(*reply), kHubComponents};
  if (!client_->InfraClient.InboundMsg.send(std::move(update), shutdown)) {
    logging::Debugf("Client status loop stopped: shutdown while handing over the hub data");
    return Reload::kShutdown;
  }
  if (!ready_.IsSet()) {
    logging::Infof("Tessel WebSockets ready");
    ready_.Set();
    wake_.Set();
  }
  return Reload::kDone;
}

// ---- internalDb --------------------------------------------------------------------------------

void HubLink::internalDb(boost::asio::io_context& loop, const base::Event& shutdown,
                         base::Chan<base::Error>& errors) {
  tesselkit::infrastructure::Infrastructure& infra = client_->InfraClient;
  auto toCache = [&infra](const std::string& siteId) { infra.UpdateSiteId(siteId); };
  site_ = options_.site_dir
              ? std::make_unique<site::Site>(loop, *options_.site_dir, *options_.clock, toCache)
              : std::make_unique<site::Site>(loop, toCache);
  boost::asio::post(loop, [this, &loop, &shutdown, &errors] {
    if (base::Error err = site_->Start()) {
      errors.try_send(base::Errorf("start site watcher err: %w", err));
      return;
    }
    siteStop_ = std::make_unique<LoopInput>(loop, [this](LoopInput&) {
      site_->Stop();
      logging::Infof("Shutting down internalDb");
    });
    siteStop_->Watch([&shutdown](base::Waiter* w) { shutdown.Attach(w); },
                     [&shutdown](base::Waiter* w) { shutdown.Detach(w); });
  });
}

void HubLink::stopHubClient() {
  if (client_) client_->Stop();
}

}  // namespace app
