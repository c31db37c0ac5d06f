#include "korakit/mqtt/publication.hpp"

#include <string>
#include <utility>

#include "base/gofmt.hpp"
#include "korakit/mqtt/compressor.hpp"
#include "logging/logger.hpp"

namespace korakit {

base::Result<Publication> DecodePublication(std::string_view topic, std::string_view payload) {
  auto address = NewAddressFromString(topic);
  if (!address.ok()) {
    logging::Errorf("[korakit] Processing topic=%v err:%v", topic, address.error());
    return base::Errorf("topic: %w", address.error());
  }
  const std::string& pt = address->PayloadType;
  base::Result<KoraMessage> msg = base::Error{};
  // A topic without a "pt" segment is plain JSON, as it is for publishing.
  if (pt == "j1" || pt.empty()) {
    msg = NewMessageFromBytes(payload);
  } else if (pt == "j1c1") {
    msg = MsgCompressor::DecompressKoraMsg(payload);
  } else {
    logging::Warnf("[korakit] Unknown payload type=%s topic=%s", pt, topic);
    return base::Error::New("payload type " + pt);
  }
  if (!msg.ok()) {
    logging::Errorf("[korakit] Processing payload from topic=%s err: %v", topic, msg.error());
    logging::Tracef("[korakit] Payload preview len=%d: %.100s", payload.size(), payload);
    return base::Errorf("payload: %w", msg.error());
  }
  return Publication{std::move(*address), std::move(*msg)};
}

}  // namespace korakit
