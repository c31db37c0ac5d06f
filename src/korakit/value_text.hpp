#pragma once

#include <string>

#include "korakit/message.hpp"

namespace korakit {

/// A message value in its default text form for log lines: scalars and containers as Go
/// prints them, nothing as "<nil>", values held as JSON as their JSON text.
std::string ValueText(const Value& value);

/// `ValueText` cut to its first 32 bytes followed by "..." when it is longer.
std::string ShortValueText(const Value& value);

/// A whole message for %v / %+v: its members in order, as {Interface Service ...}.
void go_text(std::string& out, const KoraMessage& m, bool plus);
std::string go_type_name(const KoraMessage&);

}  // namespace korakit
