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
  // The publication is read in place: the message goes through the loop once per arrival.
  Publication pub{std::move(*address), {}};
  const std::string& pt = pub.address.PayloadType;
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
    return base::Error::New("payload type " + pt);
  }
  if (err) {
    logging::Errorf("[korakit] Processing payload from topic=%s err: %v", topic, err);
    logging::Tracef("[korakit] Payload preview len=%d: %.100s", payload.size(), payload);
    return base::Errorf("payload: %w", err);
  }
  return pub;
}

}  // namespace korakit
