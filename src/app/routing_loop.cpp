#include "app/routing_loop.hpp"

#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include "korakit/value_text.hpp"
#include "logging/logger.hpp"

namespace app {
namespace {

// Items taken from one input before the loop looks at the others again.
constexpr std::size_t kBatch = 32;

}  // namespace

RoutingLoop::RoutingLoop(boost::asio::io_context& io, RouterQueues queues, EngineCalls engine,
                         RoutingOptions options, const base::Event& shutdown)
    : io_(io),
      q_(queues),
      engine_(std::move(engine)),
      options_(std::move(options)),
      shutdown_(shutdown) {}

RoutingLoop::~RoutingLoop() = default;

template <typename T>
void RoutingLoop::handOver(base::Chan<T>& chan, T item) {
  if (!stopping_ && !chan.send(std::move(item), shutdown_)) stopping_ = true;
}

void RoutingLoop::OnBus(kora::ExtendedKoraMsg msg) {
  if (stopping_) return;
  const bool toTimeline = !options_.timelineWants || options_.timelineWants(msg.Message);
  korakit::KoraMessage copy;
  if (toTimeline) copy = msg.Message;
  engine_.bus(std::move(msg));
  if (toTimeline) handOver(q_.timelineKora, std::move(copy));
}

void RoutingLoop::Report(korakit::KoraMessage report) {
  if (stopping_) return;
  logging::Infof("<- notif %s %s %v", report.Service, report.Interface,
                 korakit::ValueText(report.Value));
  options_.publish(report, options_.cloudBridgeTopic);
  handOver(q_.timelineKora, std::move(report));
}

void RoutingLoop::Post(std::function<void()> task) {
  boost::asio::post(io_, [this, task = std::move(task)] {
    if (!ended_) task();
  });
}

template <typename T, typename Handle>
void RoutingLoop::watch(base::Chan<T>& chan, std::size_t batch, Handle handle) {
  auto input = std::make_unique<LoopInput>(io_, [this, &chan, batch, handle](LoopInput& self) {
    try {
      for (std::size_t i = 0; i < batch; ++i) {
        if (stopping_) break;
        std::optional<T> item = chan.try_recv();
        if (!item) return;
        handle(std::move(*item));
      }
    } catch (...) {
      end();
      throw;
    }
    if (stopping_) {
      end();
      return;
    }
    self.Schedule();  // more may be waiting
  });
  input->Watch([&chan](base::Waiter* w) { chan.AttachReceiver(w); },
               [&chan](base::Waiter* w) { chan.DetachReceiver(w); });
  input->Schedule();  // what arrived before the loop watched
  inputs_.push_back(std::move(input));
}

void RoutingLoop::beat() {
  options_.heartbeat.beat();
  beatTimer_.expires_after(options_.heartbeat.period);
  beatTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && !ended_) beat();
  });
}

void RoutingLoop::Start() {
  boost::asio::post(io_, [this] { start(); });
}

void RoutingLoop::start() {
  // One wake-up stands for every bus message waiting in the transport's queue; a full batch
  // raises it again, so that the other inputs are not held back by a burst.
  watch(q_.busWake, 1, [this](bool) {
    if (options_.deliverBus(kBatch) == kBatch) q_.busWake.try_send(true);
  });
  watch(q_.tessIn, kBatch, [this](tesselkit::model::TesselMsg msg) {
    const auto& m = msg.Msg;
    logging::Tracef("tessMsg -> %s %s %s %s %s %v", m.Dst, m.Type, m.Data.Component, m.Data.Cmd,
                    m.Request.Cmd, m.Request.Component);
    engine_.tess(msg);
    handOver(q_.timelineTess, std::move(msg));
  });
  watch(q_.timelineOut, kBatch, [this](korakit::KoraMessage answer) {
    options_.publish(answer, options_.appResponseTopic);
  });
  auto stop = std::make_unique<LoopInput>(io_, [this](LoopInput&) { end(); });
  stop->Watch([this](base::Waiter* w) { shutdown_.Attach(w); },
              [this](base::Waiter* w) { shutdown_.Detach(w); });
  inputs_.push_back(std::move(stop));
  if (options_.heartbeat.beat) beat();
}

void RoutingLoop::end() {
  if (ended_) return;
  ended_ = true;
  stopping_ = true;
  beatTimer_.cancel();
  // Not from inside one of the inputs' own drains: they go once this handler has returned.
  boost::asio::post(io_, [this] { inputs_.clear(); });
  if (options_.onEnd) options_.onEnd();
}

}  // namespace app
