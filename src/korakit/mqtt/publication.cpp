#include "korakit/mqtt/publication.hpp"

#include <string>
#include <utility>

#include "base/gofmt.hpp"
#include "korakit/mqtt/compressor.hpp"
#include "logging/logger.hpp"

namespace korakit {

base::Result<Publication> DecodePublication(std::string_view topic, std::string_view payload) {
  // The publication is read in place, into the result itself: the message goes through the loop
  // once per arrival, and every return below hands back this one object.
  base::Result<Publication> out = Publication{};
  Publication& pub = *out;
  if (base::Error err = NewAddressFromString(topic, pub.address)) {
    logging::Errorf("[korakit] Processing topic=%v err:%v", topic, err);
    out = base::Errorf("topic: %w", err);
    return out;
  }
  const std::string_view pt = pub.address.PayloadType;
  base::Error err;
  // A topic without a "pt" segment is plain JSON, as it is for publishing.
  if (pt == "j1" || pt.empty()) {
    err = NewMessageFromBytes(payload, pub.message);
  } else if (pt == "j1c1") {
    auto msg = MsgCompressor::DecompressKoraMsg(payload);
    if (msg.ok()) {
      pub.message = std::move(*msg);
    } else {
      err = msg.error();
    }
  } else {
    logging::Warnf("[korakit] Unknown payload type=%s topic=%s", pt, topic);
    out = base::Error::New("payload type " + std::string(pt));
    return out;
  }
  if (err) {
    logging::Errorf("[korakit] Processing payload from topic=%s err: %v", topic, err);
    logging::Tracef("[korakit] Payload preview len=%d: %.100s", payload.size(), payload);
    out = base::Errorf("payload: %w", err);
    return out;
  }
  return out;
}

}  // namespace korakit
