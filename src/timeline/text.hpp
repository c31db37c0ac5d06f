#pragma once

// Default text forms of bus messages for the timeline's log lines.

#include <string>

#include "korakit/message.hpp"

namespace timeline {

/// A message's value in its default text form; values held as JSON are written as JSON text,
/// as the bus client logs them.
std::string ValueText(const korakit::Value& value);

/// `ValueText`, cut to its first 32 bytes followed by "..." when it is longer.
std::string ShortValueText(const korakit::Value& value);

/// A whole message for %v: its members in order, as {Interface Service ...}.
struct MessageText {
  const korakit::KoraMessage& m;
};
void go_text(std::string& out, const MessageText& t, bool plus);
std::string go_type_name(const MessageText&);

}  // namespace timeline
