#pragma once

// The event catalogue: every event the service reports or records, with the identifiers and
// type/state texts that the timeline persists and apps read back. Every component speaks this
// vocabulary, so it sits on the ground floor, above only the text helpers.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace events {

/// An event name. Not every Alarm is in the catalogue.
using Alarm = std::string;

/// The catalogue uses 0 to 3.
using Severity = int;

/// One catalogue row. Type groups related states (all temperature states, all lock states…).
struct Sensor {
  std::string Type;
  std::string State;
  events::Severity Severity = 0;
  int Id = 0;

  friend bool operator==(const Sensor&, const Sensor&) = default;
};

struct AlarmHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

using EventTable = std::unordered_map<Alarm, Sensor, AlarmHash, std::equal_to<>>;

/// The catalogue: 116 named events plus the row under the empty name. Built once, never
/// changed; safe to read from any thread and to hold on to.
const EventTable& EventMap();

/// The catalogue row for `name`; the all-empty row when the name is not in the catalogue.
const Sensor& LookupEvent(std::string_view name);

/// Whether `name` is in the catalogue. The empty name is.
bool HasEvent(std::string_view name);

void go_text(std::string& out, const Sensor& s, bool plus);
std::string go_type_name(const Sensor&);

}  // namespace events
