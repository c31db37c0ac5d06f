#pragma once

// Text forms for the engine's log lines about messages it cannot read.

#include <string>

#include "base/error.hpp"
#include "kora/extended_kora_msg.hpp"
#include "korakit/message.hpp"

namespace notification {

/// An analysed message for %v / %+v and %T, as &{Message:{...} ResourceAddress:... ...}.
struct MessageText {
  const kora::ExtendedKoraMsg& msg;
};

void go_text(std::string& out, const MessageText& m, bool plus);
std::string go_type_name(const MessageText&);

/// A message value for %v and %T: its default text and the name of the kind it holds.
struct ValueText {
  const korakit::Value& value;
};

void go_text(std::string& out, const ValueText& v, bool plus);
std::string go_type_name(const ValueText& v);

/// Logs a value a handler cannot read: the handler's own text with the getter's error as the
/// "error" field, then the whole message (%+v) so the sender can be found.
void LogParseFailure(const char* text, const base::Error& err, const kora::ExtendedKoraMsg& msg);

}  // namespace notification
