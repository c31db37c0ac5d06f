#pragma once

// What the engine did with one message, and why: the answer to "why was I (not) notified?".

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace notification {

/// Every way the handling of a message ends. One fixed vocabulary, so that the counters count
/// by it and a support reader needs no code to read a line.
enum class Reason : std::uint8_t {
  kReported,          // "reported <event>"
  kDelayed,           // "delayed: offline delay": the hub's offline report waits
  kDelayCancelled,    // "dropped: offline delay cancelled": back before the delay ran out
  kHouseMode,         // "dropped: house mode <mode>"
  kRepeat,            // "dropped: repeat of <event>": the device is in that state already
  kInitialCleared,    // "dropped: initial cleared <event>": nothing was ever detected
  kFirstReading,      // "dropped: first reading <band>": a first temperature in the normal band
  kSameBand,          // "dropped: same temperature band <band>"
  kOutOfRange,        // "dropped: out of range <value>": not a plausible temperature
  kOutdoor,           // "dropped: outdoor": outdoor readings follow the weather
  kNoRoom,            // "dropped: no room": the device is in no room (or its room in no area)
  kAreaFilter,        // "dropped: area filter <area type>": the smoke watchdog's area rules
  kDeviceNotFound,    // "dropped: device not found"
  kUnsupportedEvent,  // "dropped: unsupported event <name>"
  kIgnored,           // "dropped: ignored (<rule>)": a message the rules leave out on purpose
  kParseError,        // "dropped: parse error (<what>)"
  kNotHandled,        // "dropped: not handled (<service> <type>)"
};

inline constexpr std::size_t kReasonCount = static_cast<std::size_t>(Reason::kNotHandled) + 1;

/// The reason's fixed words: "reported", "dropped: house mode", ...
std::string_view ReasonName(Reason reason);

/// One message's decision: its reason and the variable part the reason names (an event, a
/// mode, an area type, what failed to parse).
struct Decision {
  Reason reason = Reason::kNotHandled;
  std::string detail;

  bool Reported() const { return reason == Reason::kReported; }
  /// The line support reads: "reported smoke_detected", "dropped: house mode home",
  /// "dropped: not handled (sensor_lux evt.sensor.report)".
  std::string Text() const;

  friend bool operator==(const Decision&, const Decision&) = default;
};

}  // namespace notification
