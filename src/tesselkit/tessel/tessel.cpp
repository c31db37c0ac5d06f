/*
 * Runs the link to the hub core as a chain of callbacks on one event loop: dial, read a frame, act
 * on it, read again, and after a lost link pause and dial afresh. Requests wait in a map until a
 * matching response, a time-out or a stop removes them, whichever comes first. Start and stop
 * raise a run number that dial and read callbacks have captured, so those of an older run drop
 * out. Status and message handlers may call back into the client, so the run number is compared
 * again after them.
 */
#include "tesselkit/tessel/tessel.hpp"

#include <boost/url/parse.hpp>
#include <exception>
#include <limits>
#include <optional>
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

// The id must come back as the same string that was sent: "17" matches 17, while the JSON number
// 17 or the text "017" does not.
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

std::unique_ptr<TesselClient> NewTesselClient(boost::asio::io_context& loop, std::string host,
                                              Options options) {
  return std::make_unique<TesselClient>(loop, std::move(host), options);
}

TesselClient::TesselClient(boost::asio::io_context& loop, std::string host, Options options)
    : loop_(loop),
      url_("ws://" + std::move(host) + "/ws"),
      options_(options),
      rng_(std::random_device{}()) {}

// Handlers of the connections can still run after this; they find alive_ expired and leave the
// client untouched.
TesselClient::~TesselClient() {
  // Replies still waiting are dropped unanswered: their owners may be gone already.
  if (dialing_) dialing_->Close();
  if (current_) current_->Close();
}

// ---- Start, stop, connect ----------------------------------------------------------------------

void TesselClient::Start(std::function<void(base::Error)> connected) {
  if (connected) onConnected_.push_back(std::move(connected));
  // A connect sequence under way serves this caller too, as the callback is already queued.
  if (connecting_) return;
  // Only one read loop at a time: a previous one ends before the new start.
  EndReadLoop();
  if (current_) current_->Close();
  Unmatch();
  BeginConnect(++run_);
}

// Raising the run number makes a dial or read that completes later count as stale.
void TesselClient::Stop() {
  isRunning_ = false;
  ++run_;
  connecting_ = false;
  pause_.reset();
  if (dialing_) dialing_->Close();
  dialing_.reset();
  EndReadLoop();
  if (current_) current_->Close();
  current_.reset();
  // Replies may start the client again; they run once its state is settled.
  auto waiters = std::exchange(onConnected_, {});
  // Both containers are emptied before any callback runs, so a reply may ask a new request without
  // changing the map walked here or having that request failed by this stop.
  auto requests = std::exchange(requests_, {});
  for (auto& done : waiters) done(errStopped);
  for (auto& [key, request] : requests) request.reply(errStopped);
}

// Clearing reading_ before the close matters: the pending read then completes with an error that
// OnRead ignores instead of reconnecting.
void TesselClient::EndReadLoop() {
  if (!reading_) return;
  reading_ = false;
  logging::Infof("[tess] Main loop has quit");
  if (current_) current_->Close();
  logging::Infof("[tess] Main loop terminated");
}

// Takes the run number instead of raising it, since a reconnect after a lost link continues the
// same run. Clearing failedBefore_ means a sequence whose first dial succeeds reports online
// without recovered.
void TesselClient::BeginConnect(std::uint64_t run) {
  logging::Infof("[tess] Connecting to %s", url_);
  connecting_ = true;
  failedBefore_ = false;
  Dial(run);
}

void TesselClient::Dial(std::uint64_t run) {
  const Target target = ParseTarget(url_);
  // Each attempt gets a new connection, because one that was closed refuses to dial again.
  auto conn = std::make_shared<WsConnection>(loop_);
  dialing_ = conn;
  if (target.err) {
    Dialled(run, conn, target.err);
    return;
  }
  conn->Dial(target.host, target.port, "/ws",
             [this, alive = std::weak_ptr(alive_), run, conn](base::Error err) {
               if (alive.lock()) Dialled(run, conn, std::move(err));
             });
}

void TesselClient::Dialled(std::uint64_t run, const std::shared_ptr<WsConnection>& conn,
                           base::Error err) {
  // The dial of an older run may have succeeded, so its connection is closed here. dialing_ is
  // left alone, as it may already belong to a newer run.
  if (run != run_) {
    conn->Close();
    return;
  }
  dialing_.reset();
  if (err) {
    conn->Close();
    logging::Errorf("[tess] Dial error%v", err);
    failedBefore_ = true;
    pause_ = options_.clock->After(loop_, options_.retry_pause, [this, run] {
      Report(ClientStatus::kOffline);
      if (run != run_) return;  // stopped by the status handler
      Unmatch();
      Dial(run);
    });
    return;
  }
  // After a lost link the old connection stays in current_ until this point, where its successor
  // is up.
  if (current_) current_->Close();
  current_ = conn;
  connecting_ = false;
  isRunning_ = true;
  readFailures_ = 0;
  reading_ = true;
  logging::Infof("[tess] WS Client is connected");
  // Reading starts before the reports, so a status handler already sees a running client. If it
  // stops or restarts the client, the run number differs and the rest is skipped.
  ReadNext(run);
  if (failedBefore_) Report(ClientStatus::kRecovered);
  if (run != run_) return;
  Report(ClientStatus::kOnline);
  if (run != run_) return;
  // Sends what was asked while connecting, in key order. Requests sent on an earlier connection
  // are not repeated.
  for (auto& [key, request] : requests_) {
    if (!request.sent) Send(key);
  }
  // The list is swapped out first, so a callback that calls Start queues for the next connection
  // and not into the list being walked.
  for (auto& done : std::exchange(onConnected_, {})) done({});
}

void TesselClient::Report(ClientStatus status) {
  if (status_) status_(status);
}

// ---- Read loop -------------------------------------------------------------------------------

void TesselClient::ReadNext(std::uint64_t run) {
  current_->Read([this, alive = std::weak_ptr(alive_), run](ReadResult read) {
    if (alive.lock()) OnRead(run, std::move(read));
  });
}

void TesselClient::OnRead(std::uint64_t run, ReadResult read) {
  if (run != run_ || !reading_) return;  // stopped or replaced meanwhile
  model::TesselMsg msg;
  bool deliver = false;
  logging::RunLoop(
      "runMainLoop",
      [&] {
        try {
          base::Error err = read.err;
          if (!err) {
            readFailures_ = 0;
            err = model::UnmarshalTesselMsg(read.text, msg);
          }
          if (!err) {
            if (msg.Msg.Type != "response") addExtraInfo(msg, InfraClient);
            deliver = true;
            return;
          }
          const model::Msg& m = msg.Msg;
          // Reached only after an error, so this judges a message by the fields filled before
          // decoding failed. Such a notification is skipped without a log entry.
          if (m.Type == "notify" && m.Data.Cmd == "kora" && m.Data.Component == "device") {
            ReadNext(run);
            return;
          }
          // A broken connection fails every read at once; after a few in a row it is replaced
          // like a closed one instead of being read forever.
          const bool reconnect = ReconnectsAtOnce(read.close_code) ||
                                 (read.err && ++readFailures_ >= options_.max_read_failures);
          // With the default limit of 3, the first two read failures in a row are logged and read
          // past, and the third reconnects. A decode error does not count, because the frame
          // itself arrived and reset the counter.
          if (!reconnect) {
            logging::Errorf("[tess] Error=%s reading %s %s %s param=%s", err.text(), m.Type,
                            m.Data.Cmd, m.Data.Component, m.Data.ParamRaw.Text);
            ReadNext(run);
            return;
          }
          readFailures_ = 0;
          logging::Errorf("[tess] Read err: %s reconnect after 3 sec", err.text());
          // reading_ stays true during the pause, and a Start or Stop in the meantime changes
          // run_, which turns the callback into a no-op.
          pause_ = options_.clock->After(loop_, options_.reconnect_pause, [this, run] {
            if (run == run_) BeginConnect(run);
          });
        } catch (const std::exception& e) {
          if (current_) current_->Close();
          std::string stack = logging::StackTrace();
          if (stack.size() > kMaxStackText) stack.resize(kMaxStackText);
          logging::Fatalf("[tess] MAIN LOOP Process CRASHED with error: %v\nStack trace: %s",
                          e.what(), stack);
        }
      },
      logging::kHubCoreFault);
  if (!deliver) return;
  // What the handlers do is theirs: a fault of theirs is not the read loop's.
  Deliver(msg);
  // The next read begins only after the handlers return, so frames are handled one at a time and
  // in order. A handler that stopped or restarted the client has ended this chain.
  if (run == run_ && reading_) ReadNext(run);
}

void TesselClient::Deliver(model::TesselMsg& msg) {
  if (msg.Msg.Type == "response") {
    // Keys are collected first because Finish erases from the map and a reply may add to it, which
    // would disturb the loop. If a reply stops the client, the remaining keys are simply not
    // found.
    std::vector<std::uint64_t> matched;
    for (const auto& [key, request] : requests_) {
      if (request.sent && request.matchable && MatchesRequest(msg.Msg.Data.RequestID, request.id)) {
        matched.push_back(key);
      }
    }
    for (std::uint64_t key : matched) Finish(key, msg);
    return;
  }
  // This only sends the request. The answer is a later frame, so the handlers below run before the
  // cache takes in the change.
  if (NeedsReload(msg.Msg)) Reload(msg.Msg.Data.Component);
  // By index: a handler may add another.
  for (std::size_t i = 0; i < handlers_.size(); ++i) handlers_[i](msg);
}

// ---- Requests ----------------------------------------------------------------------------------

void TesselClient::GetInfrastructure(const std::vector<std::string>& components, Reply reply) {
  // The key is a local counter that orders the map; the id seen by the hub core is drawn at random
  // when the request is sent.
  const std::uint64_t key = nextKey_++;
  Request& request = requests_[key];
  request.components = components;
  request.reply = std::move(reply);
  // The time-out runs from the asking, not the sending, so time spent connecting counts. With the
  // defaults, a request made while every dial fails ends after 5 s although dialling goes on.
  request.timeout = options_.clock->After(loop_, options_.request_timeout, [this, key] {
    logging::Infof("[tess] Timeout 5 sec");
    Finish(key, errRequestTimeout);
  });
  if (connecting_) return;  // sent once connected
  if (!isRunning_ || !current_) {
    // The request is already in the map with sent false, so Dialled sends it once the link is up.
    Start();
    return;
  }
  Send(key);
}

void TesselClient::Send(std::uint64_t key) {
  Request& r = requests_.at(key);
  r.id = static_cast<std::int32_t>(std::uniform_int_distribution<std::int32_t>(
      0, std::numeric_limits<std::int32_t>::max())(rng_));
  r.sent = true;
  // Set again here because Start and failed dials clear the flag on requests that have not been
  // sent yet.
  r.matchable = true;

  model::TesselMsgRequest request;
  request.Ver = kVersion;
  request.Msg.Type = "request";
  request.Msg.Src = kSource;
  request.Msg.Dst = kDestination;
  request.Msg.Data.Cmd = "get";
  request.Msg.Data.RequestID = model::Any(model::Json(std::to_string(r.id)));
  request.Msg.Data.Param.Components = r.components;

  auto frame = model::Marshal(request);
  // A failure here or in the write is only logged; the request stays in the map and its time-out
  // answers the caller.
  if (!frame.ok()) {
    logging::Errorf("[tess] Write JSON err: %s", frame.error().text());
    return;
  }
  current_->Write(*frame + "\n", [](base::Error err) {
    if (err) logging::Errorf("[tess] Write JSON err: %s", err.text());
  });
}

// The entry is erased before the reply runs, so each reply runs at most once and may itself ask a
// new request. An unknown key is ignored.
void TesselClient::Finish(std::uint64_t key, base::Result<model::TesselMsg> result) {
  auto it = requests_.find(key);
  if (it == requests_.end()) return;
  Reply reply = std::move(it->second.reply);
  requests_.erase(it);
  reply(std::move(result));
}

void TesselClient::Unmatch() {
  for (auto& [key, request] : requests_) request.matchable = false;
}

// ---- Reloads -----------------------------------------------------------------------------------

bool NeedsReload(const model::Msg& msg) {
  // An "edit" whose Rn is "slate_kite" falls through to the last test and gives false, as does a
  // "set" of a "room".
  const std::string& cmd = msg.Data.Cmd;
  if ((cmd == "edit" || cmd == "add") && msg.Data.Param.Rn != "slate_kite") return true;
  return cmd == "set" && msg.Data.Component == "house";
}

void TesselClient::Reload(const std::string& component) {
  GetInfrastructure({component}, [this, component](base::Result<model::TesselMsg> reply) {
    logging::RunLoop(
        "GetInfrastructure1",
        [&] {
          // On failure the cache keeps what it had, and no retry is made here.
          if (!reply.ok()) {
            logging::Errorf("[tess] GetInfrastructure err: %v", reply.error());
            return;
          }
          Apply(infrastructure::UpdateEvent{std::move(*reply), {component}});
        },
        logging::kHubCoreFault);
  });
}

void TesselClient::Apply(const infrastructure::UpdateEvent& update) {
  logging::RunLoop(
      "StartReceiving", [&] { InfraClient.ApplyUpdate(update); }, logging::kHubCoreFault);
}

}  // namespace tesselkit::tessel
