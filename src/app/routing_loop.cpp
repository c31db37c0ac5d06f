/*
 * Passes bus and hub core messages to the engine and then to the timeline, on the loop's thread.
 * Bus messages are pulled in batches by posted drains, which take nothing before the start has run
 * or after the end. Ending is final and runs the owner's stop hook.
 */
#include "app/routing_loop.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "korakit/value_text.hpp"
#include "logging/logger.hpp"

namespace app {
namespace {

// Bus messages taken in one drain before the loop looks at its other work again.
constexpr std::size_t kBatch = 32;

}  // namespace

RoutingLoop::RoutingLoop(boost::asio::io_context& io, EngineCalls engine, TimelineCalls timeline,
                         RoutingOptions options)
    : io_(io),
      engine_(std::move(engine)),
      timeline_(std::move(timeline)),
      options_(std::move(options)) {}

RoutingLoop::~RoutingLoop() = default;

void RoutingLoop::OnBus(kora::ExtendedKoraMsg msg) {
  if (ended_) return;
  const bool toTimeline = !options_.timelineWants || options_.timelineWants(msg.Message);
  korakit::KoraMessage copy;
  // Copied before the engine consumes the message by move; without a filter the timeline gets each
  // one.
  if (toTimeline) copy = msg.Message;
  engine_.bus(std::move(msg));
  // Checked again because the engine call may itself have ended routing.
  if (toTimeline && !ended_) timeline_.bus(std::move(copy));
}

void RoutingLoop::OnTess(const tesselkit::model::TesselMsg& msg) {
  if (ended_) return;
  const auto& m = msg.Msg;
  logging::Tracef("tessMsg -> %s %s %s %s %s %v", m.Dst, m.Type, m.Data.Component, m.Data.Cmd,
                  m.Request.Cmd, m.Request.Component);
  try {
    engine_.tess(msg);
    if (!ended_) timeline_.tess(msg);
  } catch (...) {
    end();
    throw;
  }
}

void RoutingLoop::Report(korakit::KoraMessage report) {
  if (ended_) return;
  logging::Infof("<- notif %s %s %v", report.Service, report.Interface,
                 korakit::ValueText(report.Value));
  options_.publish(report, options_.cloudBridgeTopic);
  // A report made while the engine handles a bus message reaches the timeline before that message,
  // whose copy waits for the engine to return.
  timeline_.bus(std::move(report));
}

void RoutingLoop::Answer(korakit::KoraMessage answer) {
  boost::asio::post(io_, [this, answer = std::move(answer)] {
    if (!ended_) options_.publish(answer, options_.appResponseTopic);
  });
}

void RoutingLoop::beat() {
  options_.heartbeat.beat();
  beatTimer_.expires_after(options_.heartbeat.period);
  beatTimer_.async_wait([this](const boost::system::error_code& ec) {
    // Cancelling cannot recall a wait that has already completed and is queued without an error,
    // so the end is checked too.
    if (!ec && !ended_) beat();
  });
}

void RoutingLoop::Start() {
  boost::asio::post(io_, [this] { start(); });
}

void RoutingLoop::BusWaiting() {
  if (busDrainPosted_.exchange(true)) return;
  boost::asio::post(io_, [this] { drainBus(); });
}

void RoutingLoop::drainBus() {
  // Lowered first: a message that arrives while this drain runs posts the next one.
  busDrainPosted_.store(false);
  if (!started_ || ended_) return;
  try {
    // A full batch may have left more behind: 70 waiting messages go as 32, 32 and 6, and the
    // short third batch posts no further drain.
    if (options_.deliverBus(kBatch) == kBatch) BusWaiting();
  } catch (...) {
    end();
    throw;
  }
}

void RoutingLoop::start() {
  if (ended_) return;
  started_ = true;
  drainBus();  // what arrived before routing started
  if (options_.heartbeat.beat && !ended_) beat();
}

void RoutingLoop::end() {
  if (ended_) return;
  // Set before the hook runs, so that a nested call returns at once.
  ended_ = true;
  beatTimer_.cancel();
  if (options_.onEnd) options_.onEnd();
}

}  // namespace app
