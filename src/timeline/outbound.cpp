// Outbound delivery: answers and error reports offered to every subscriber queue in turn.

#include "timeline/outbound.hpp"

#include "korakit/error_report.hpp"
#include "korakit/value_text.hpp"
#include "logging/logger.hpp"

namespace timeline {
namespace {

constexpr std::size_t kOutboundCapacity = 16;
constexpr std::chrono::milliseconds kAnswerWait{100};
constexpr std::chrono::milliseconds kDeleteErrorWait{100};
constexpr std::chrono::milliseconds kResetErrorWait{500};

}  // namespace

Outbound::Subscriber Outbound::Register() {
  auto queue = std::make_shared<base::Chan<korakit::KoraMessage>>(kOutboundCapacity);
  std::lock_guard lock(mu_);
  queues_.push_back(queue);
  return queue;
}

void Outbound::deliver(const std::function<korakit::KoraMessage()>& next,
                       std::chrono::milliseconds wait,
                       const std::function<void(const korakit::KoraMessage&)>& on_full) {
  // The lock only guards the list: a slow queue must never hold up a registration.
  std::vector<Subscriber> queues;
  {
    std::lock_guard lock(mu_);
    queues = queues_;
  }
  for (const Subscriber& queue : queues) {
    korakit::KoraMessage msg = next();
    if (!queue->send_for(msg, wait)) on_full(msg);
  }
}

void Outbound::deliverAnswer(const korakit::KoraMessage& answer) {
  deliver([&answer] { return answer; }, kAnswerWait,
          [](const korakit::KoraMessage& msg) {
            logging::Warnf("[timeline] Outbound msg channel full drop msg=%v", msg);
          });
}

void Outbound::deliverDeleteError(const base::Error& err) {
  const korakit::KoraMessage report =
      korakit::GenErrorReport("delete failed", err, "cmd.timeline.delete", "slate_kite");
  deliver(
      [&report] { return report; }, kDeleteErrorWait,
      [](const korakit::KoraMessage&) { logging::Warnf("[timeline] Outbound msg channel full"); });
}

void Outbound::deliverFreshReports(const std::function<korakit::KoraMessage()>& build) {
  deliver(build, kResetErrorWait,
          [](const korakit::KoraMessage&) { logging::Warnf("<Site> Msg dropped channel full"); });
}

}  // namespace timeline
