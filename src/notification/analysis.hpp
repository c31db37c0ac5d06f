#pragma once

// Deciding, by the message's service, whether a message deserves a report and naming its event.

#include <optional>

#include "base/clock.hpp"
#include "config/config.hpp"
#include "devices/hub_view.hpp"
#include "kora/extended_kora_msg.hpp"
#include "notification/analysis_context.hpp"
#include "notification/decision.hpp"
#include "notification/device_resolution.hpp"
#include "notification/repeat_filter.hpp"
#include "notification/temperature_bands.hpp"

namespace notification {

/// The analysis of bus messages: hands each message to its service's handler family and, for
/// device states, to the repeat filter; owns the filter's memory and the temperature limits.
///
/// Thread-safety: none; one thread (the engine's) analyses. `hub` and `clock` must outlive it.
class Analyzer {
 public:
  Analyzer(devices::Client& hub, config::TemperatureThreshold limits, base::Clock& clock);
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  /// The analysis's answer: whether to report, and the device if the analysis resolved it.
  struct Verdict {
    bool report = false;
    std::optional<ResolvedDevice> device;
    /// Why not, when not reported; when reported, what a handler knew of an event it could not
    /// name (the report is then refused for want of a name).
    Decision dropped;
  };

  /// Names the message's event in place and decides whether it is to be reported.
  Verdict Analyze(kora::ExtendedKoraMsg& msg);
  /// The verdict alone.
  bool analyzeMessage(kora::ExtendedKoraMsg& msg) { return Analyze(msg).report; }

  const RepeatFilter& Repeats() const { return repeats_; }

 private:
  devices::Client& hub_;
  RepeatFilter repeats_;
  const TemperatureBands bands_;
};

/// The dispatch by service over `ctx`; true when the message is to be reported.
bool analyzeMessage(Context& ctx);

}  // namespace notification
