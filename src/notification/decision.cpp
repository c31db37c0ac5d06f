/*
 * Turns a decision into a readable line: the reason's numeric value picks a row of fixed words,
 * and a detail, if present, is appended.
 */
#include "notification/decision.hpp"

namespace notification {
namespace {

struct Words {
  std::string_view name;
  bool parenthesised;  // the detail in brackets after the name, else after a space
};

// Rows must keep the order of Reason: kHouseMode is 3 and finds "dropped: house mode". A forgotten
// row still compiles and leaves the last reason with an empty name.
constexpr std::array<Words, kReasonCount> kWords = {{
    {"reported", false},
    {"delayed: offline delay", false},
    {"dropped: offline delay cancelled", false},
    {"dropped: house mode", false},
    {"dropped: repeat of", false},
    {"dropped: initial cleared", false},
    {"dropped: first reading", false},
    {"dropped: same temperature band", false},
    {"dropped: out of range", false},
    {"dropped: outdoor", false},
    {"dropped: no room", false},
    {"dropped: area filter", false},
    {"dropped: device not found", false},
    {"dropped: unsupported event", false},
    {"dropped: ignored", true},
    {"dropped: parse error", true},
    {"dropped: not handled", true},
}};

}  // namespace

std::string_view ReasonName(Reason reason) { return kWords[static_cast<std::size_t>(reason)].name; }

std::string Decision::Text() const {
  const Words& w = kWords[static_cast<std::size_t>(reason)];
  std::string out(w.name);
  if (detail.empty()) return out;
  // A parse error with detail "no devices" reads "dropped: parse error (no devices)".
  if (w.parenthesised) return out + " (" + detail + ")";
  return out + " " + detail;
}

}  // namespace notification
