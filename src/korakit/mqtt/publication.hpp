#pragma once

// Reading one bus publication: the topic's address and, by its payload type, the envelope.

#include <string_view>

#include "base/error.hpp"
#include "korakit/address.hpp"
#include "korakit/message.hpp"

namespace korakit {

/// A publication as the bus reads it.
struct Publication {
  Address address;
  KoraMessage message;
};

/// Reads one publication the way the service does: the topic with `NewAddressFromString`, then
/// the payload by the topic's payload type ("j1", or none: `NewMessageFromBytes`; "j1c1": gzip,
/// then `NewMessageFromBytes`). A publication that does not read is logged in the transport's
/// words and comes back as an error saying which part failed: "topic: …", "payload type …" or
/// "payload: …". This is the one reading of a publication: the service's transport and the
/// replay of a recording both call it, so that a replay cannot read what the service refused,
/// nor the other way round. Thread-safe.
base::Result<Publication> DecodePublication(std::string_view topic, std::string_view payload);

}  // namespace korakit
