#include "tesselkit/tessel/tessel.hpp"

#include <boost/url/parse.hpp>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/gofmt.hpp"
#include "logging/fault.hpp"
#include "logging/logger.hpp"
#include "tesselkit/tessel/ws_connection.hpp"

namespace tesselkit::tessel {
namespace {

constexpr const char* kVersion = "quillMarten";
constexpr const char* kSource = "amber-kite";
constexpr const char* kDestination = "tessel";
constexpr std::size_t kReplyCapacity = 2;
// How much of the read loop's stack its crash report carries.
constexpr std::size_t kMaxStackText = 4096;

struct Target {
  std::string host;
  std::string port;
  base::Error err;
};

Target ParseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {{}, {}, base::Error::New("parse \"" + url + "\": invalid endpoint")};
  Target t;
  t.host = parsed->host();
  t.port = parsed->has_port() ? std::string(parsed->port()) : std::string("80");
  if (t.host.empty()) t.err = base::Error::New("dial tcp: missing address");
  return t;
}

bool MatchesRequest(const model::Any& request_id, std::int32_t id) {
  return request_id.IsString() &&
         request_id.json().get_ref<const std::string&>() == std::to_string(id);
}

bool ReconnectsAtOnce(int close_code) {
  return close_code == 1000 || close_code == 1001 || close_code == 1006;
}

}  // namespace

const base::Error errRequestTimeout = base::Error::New("Timeout");
const base::Error errStopped = base::Error::New("hub core client stopped");

std::unique_ptr<TesselClient> NewTesselClient(std::string host, Options options) {
  return std::make_unique<TesselClient>(std::move(host), options);
}

TesselClient::TesselClient(std::string host, Options options)
    : statusWatchdog(std::make_shared<base::Chan<ClientStatus>>(kStatusCapacity)),
      host_(std::move(host)),
      options_(options),
      work_(io_.get_executor()),
      io_thread_([this] { io_.run(); }),
      rng_(std::random_device{}()) {
  internalDispatcher();
}

TesselClient::~TesselClient() {
  closing_.store(true);
  Stop();
  {
    std::lock_guard lock(lock_);
    if (reader_.joinable()) reader_.join();
  }
  dispatcher_stop_.Set();
  if (dispatcher_.joinable()) dispatcher_.join();
  {
    std::lock_guard lock(reloads_mu_);
    for (auto& task : reloads_) {
      if (task.thread.joinable()) task.thread.join();
    }
    reloads_.clear();
  }
  InfraClient.Stop();
  {
    std::lock_guard lock(conn_mu_);
    current_.reset();
    dialing_.reset();
  }
  // Every connection is closed; run() returns once their last handlers have run.
  work_.reset();
  if (io_thread_.joinable()) io_thread_.join();
}

TesselClient::Subscriber TesselClient::RegisterMessageSubscriber() {
  auto queue = std::make_shared<base::Chan<model::TesselMsg>>(kSubscriberCapacity);
  std::lock_guard lock(subscribers_mu_);
  subscribers_.push_back(queue);
  return queue;
}

// ---- Start, stop, connect ----------------------------------------------------------------------

base::Error TesselClient::Start() {
  std::lock_guard lock(lock_);
  return StartLocked();
}

void TesselClient::Stop() {
  {
    std::lock_guard lock(conn_mu_);
    isRunning_.store(false);
    CancelCurrentLocked();
  }
  {
    // A request in flight can no longer be answered on the closed connection: it ends now.
    std::lock_guard lock(pending_mu_);
    for (auto& [id, reply] : runningRequests_) reply->close();
  }
  // Waits for a start or a request in progress; the cancellation above makes a start end soon.
  std::lock_guard lock(lock_);
}

void TesselClient::CancelCurrentLocked() {
  if (cancel_) cancel_->Set();
  if (dialing_) dialing_->Close();
  if (current_) current_->Close();
}

base::Error TesselClient::StartLocked() {
  if (closing_.load()) return errStopped;
  auto cancel = std::make_shared<base::Event>();
  {
    // Only one read loop at a time: a previous one is told to end before the new start.
    std::lock_guard lock(conn_mu_);
    CancelCurrentLocked();
    cancel_ = cancel;
  }
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard lock(pending_mu_);
    runningRequests_.clear();
  }
  if (base::Error err = Connect(cancel)) return err;
  reader_ = std::jthread([this, cancel] { RunMainLoop(cancel); });
  return {};
}

bool TesselClient::PutStatus(ClientStatus status, const base::Event& cancel) {
  StatusQueue queue = statusWatchdog;
  if (!queue) return !cancel.IsSet();
  // A closed queue has no reader left; the status is dropped.
  return queue->send(status, cancel) || !cancel.IsSet();
}

base::Error TesselClient::Connect(const std::shared_ptr<base::Event>& cancel) {
  const std::string url = "ws://" + host_ + "/ws";
  logging::Infof("[tess] Connecting to %s", url);
  const Target target = ParseTarget(url);
  bool failed_before = false;
  for (;;) {
    auto conn = std::make_shared<WsConnection>(io_);
    {
      std::lock_guard lock(conn_mu_);
      if (cancel->IsSet() || closing_.load()) return errStopped;
      dialing_ = conn;
    }
    base::Error err = target.err ? target.err : conn->Dial(target.host, target.port, "/ws");
    {
      std::lock_guard lock(conn_mu_);
      dialing_.reset();
      if (cancel->IsSet()) {
        conn->Close();
        return errStopped;
      }
      if (!err) {
        if (current_) current_->Close();
        current_ = conn;
      }
    }
    if (!err) break;
    conn->Close();
    logging::Errorf("[tess] Dial error%v", err);
    failed_before = true;
    if (options_.clock->SleepFor(options_.retry_pause, cancel.get())) return errStopped;
    if (!PutStatus(ClientStatus::kOffline, *cancel)) return errStopped;
    std::lock_guard lock(pending_mu_);
    runningRequests_.clear();
  }
  logging::Infof("[tess] WS Client is connected");
  if (failed_before && !PutStatus(ClientStatus::kRecovered, *cancel)) return errStopped;
  if (!PutStatus(ClientStatus::kOnline, *cancel)) return errStopped;
  std::lock_guard lock(conn_mu_);
  if (cancel->IsSet()) return errStopped;
  isRunning_.store(true);
  return {};
}

// ---- Read loop -------------------------------------------------------------------------------

void TesselClient::RunMainLoop(const std::shared_ptr<base::Event>& cancel) {
  logging::RunLoop(
      "runMainLoop",
      [&] {
        try {
          ReadLoop(cancel);
        } catch (const std::exception& e) {
          std::shared_ptr<WsConnection> conn;
          {
            std::lock_guard lock(conn_mu_);
            conn = current_;
          }
          if (conn) conn->Close();
          std::string stack = logging::StackTrace();
          if (stack.size() > kMaxStackText) stack.resize(kMaxStackText);
          logging::Fatalf("[tess] MAIN LOOP Process CRASHED with error: %v\nStack trace: %s",
                          e.what(), stack);
        }
      },
      logging::kHubCoreFault);
}

void TesselClient::ReadLoop(const std::shared_ptr<base::Event>& cancel) {
  int failures = 0;  // consecutive read failures that were not a close
  for (;;) {
    std::shared_ptr<WsConnection> conn;
    {
      std::lock_guard lock(conn_mu_);
      conn = current_;
    }
    ReadResult read = conn ? conn->Read() : ReadResult{{}, base::Error::New("not connected"), 0};
    model::TesselMsg msg;
    base::Error err = read.err;
    if (!err) {
      failures = 0;
      err = model::UnmarshalTesselMsg(read.text, msg);
    }
    if (!isRunning_.load() || cancel->IsSet()) break;
    if (err) {
      const model::Msg& m = msg.Msg;
      if (m.Type == "notify" && m.Data.Cmd == "kora" && m.Data.Component == "device") continue;
      // A broken connection fails every read at once; after a few in a row it is replaced
      // like a closed one instead of being read forever.
      const bool reconnect = ReconnectsAtOnce(read.close_code) ||
                             (read.err && ++failures >= options_.max_read_failures);
      if (reconnect) {
        failures = 0;
        logging::Errorf("[tess] Read err: %s reconnect after 3 sec", err.text());
        if (options_.clock->SleepFor(options_.reconnect_pause, cancel.get())) break;
        if (Connect(cancel)) break;
        continue;
      }
      logging::Errorf("[tess] Error=%s reading %s %s %s param=%s", err.text(), m.Type, m.Data.Cmd,
                      m.Data.Component, m.Data.ParamRaw.Text);
      continue;
    }
    Deliver(msg, *cancel);
  }
  logging::Infof("[tess] Main loop has quit");
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard lock(conn_mu_);
    conn = current_;
  }
  if (conn) conn->Close();
  logging::Infof("[tess] Main loop terminated");
}

void TesselClient::Deliver(model::TesselMsg& msg, const base::Event& cancel) {
  if (msg.Msg.Type == "response") {
    std::vector<Subscriber> replies;
    {
      std::lock_guard lock(pending_mu_);
      for (const auto& [id, reply] : runningRequests_) {
        if (MatchesRequest(msg.Msg.Data.RequestID, id)) replies.push_back(reply);
      }
    }
    // Outside the table's lock: the requester removes its entry under it. A reply queue is
    // closed once its requester is done, so this never waits for nobody.
    for (const auto& reply : replies) reply->send(msg, cancel);
    return;
  }
  addExtraInfo(msg, InfraClient);
  std::lock_guard lock(subscribers_mu_);
  for (std::size_t i = 0; i < subscribers_.size(); ++i) {
    if (!subscribers_[i]->try_send(msg)) logging::Warnf("[tess] Msg ch[%d] blocked", i);
  }
}

// ---- Requests ----------------------------------------------------------------------------------

base::Result<model::TesselMsg> TesselClient::GetInfrastructure(
    const std::vector<std::string>& components) {
  return GetMessage(components);
}

base::Result<model::TesselMsg> TesselClient::GetMessage(
    const std::vector<std::string>& components) {
  std::lock_guard lock(lock_);
  if (closing_.load()) return errStopped;
  if (!isRunning_.load()) {
    if (base::Error err = StartLocked()) return err;
  }
  const auto id = static_cast<std::int32_t>(std::uniform_int_distribution<std::int32_t>(
      0, std::numeric_limits<std::int32_t>::max())(rng_));

  model::TesselMsgRequest request;
  request.Ver = kVersion;
  request.Msg.Type = "request";
  request.Msg.Src = kSource;
  request.Msg.Dst = kDestination;
  request.Msg.Data.Cmd = "get";
  request.Msg.Data.RequestID = model::Any(model::Json(std::to_string(id)));
  request.Msg.Data.Param.Components = components;

  auto reply = std::make_shared<base::Chan<model::TesselMsg>>(kReplyCapacity);
  {
    std::lock_guard plock(pending_mu_);
    runningRequests_[id] = reply;
  }
  base::Error werr;
  if (auto frame = model::Marshal(request); !frame.ok()) {
    werr = frame.error();
  } else {
    std::shared_ptr<WsConnection> conn;
    {
      std::lock_guard clock(conn_mu_);
      conn = current_;
    }
    std::lock_guard wlock(write_mu_);
    werr = conn ? conn->Write(*frame + "\n") : base::Error::New("not connected");
  }
  if (werr) logging::Errorf("[tess] Write JSON err: %s", werr.text());

  std::optional<model::TesselMsg> got = reply->recv_for(options_.request_timeout);
  {
    std::lock_guard plock(pending_mu_);
    if (auto it = runningRequests_.find(id); it != runningRequests_.end() && it->second == reply) {
      runningRequests_.erase(it);
    }
  }
  const bool stopped = !got && reply->closed();
  reply->close();
  if (stopped) return errStopped;
  if (!got) {
    logging::Infof("[tess] Timeout 5 sec");
    return errRequestTimeout;
  }
  return std::move(*got);
}

// ---- Dispatcher --------------------------------------------------------------------------------

bool NeedsReload(const model::Msg& msg) {
  const std::string& cmd = msg.Data.Cmd;
  if ((cmd == "edit" || cmd == "add") && msg.Data.Param.Rn != "slate_kite") return true;
  return cmd == "set" && msg.Data.Component == "house";
}

void TesselClient::internalDispatcher() {
  Subscriber queue = RegisterMessageSubscriber();
  InfraClient.StartReceiving();
  dispatcher_ = std::jthread([this, queue] {
    logging::RunLoop(
        "internalDispatcher",
        [&] {
          while (auto msg = queue->recv(dispatcher_stop_)) {
            if (NeedsReload(msg->Msg)) StartReload(msg->Msg.Data.Component);
          }
        },
        logging::kHubCoreFault);
  });
}

void TesselClient::StartReload(const std::string& component) {
  std::lock_guard lock(reloads_mu_);
  // Finished tasks are joined here, so the list stays as short as the reloads in flight.
  std::erase_if(reloads_, [](ReloadTask& task) {
    if (!task.done->load()) return false;
    task.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  reloads_.push_back(ReloadTask{std::jthread([this, component, done] {
                                  Reload(component);
                                  done->store(true);
                                }),
                                done});
}

void TesselClient::Reload(const std::string& component) {
  logging::RunLoop(
      "GetInfrastructure1",
      [&] {
        auto reply = GetInfrastructure({component});
        if (!reply.ok()) {
          logging::Errorf("[tess] GetInfrastructure err: %v", reply.error());
          return;
        }
        InfraClient.InboundMsg.send(infrastructure::UpdateEvent{std::move(*reply), {component}},
                                    dispatcher_stop_);
      },
      logging::kHubCoreFault);
}

}  // namespace tesselkit::tessel
