#pragma once

// Reading values the way the hub's adapters write them, shared by the handler families.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "korakit/message.hpp"

namespace notification {

/// A decimal identifier as apps and adapters write it: an optional sign and digits, nothing
/// else; the error reads as the hub's other software words it.
base::Result<int> ParseDecimal(std::string_view text);

/// The JSON text of an "object" value: the text as received, or the JSON a message made inside
/// the service holds; empty when the message carries no object.
std::string RawObjectValue(const korakit::KoraMessage& msg);

}  // namespace notification
