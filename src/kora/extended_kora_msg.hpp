#pragma once

#include <string>
#include <utility>

#include "events/catalogue.hpp"
#include "korakit/address.hpp"
#include "korakit/message.hpp"

namespace kora {

/// A received bus message with what is known about it. The bus client fills the envelope and
/// the topic's parts; the notification engine fills the event name, device identifiers and the
/// value text on its way through. A plain value.
struct ExtendedKoraMsg {
  korakit::KoraMessage Message;
  std::string ResourceAddress;  // the topic's service address (the "ad" after "sv")
  events::Alarm AlarmName;
  int LegacyDeviceID = 0;
  int DeviceID = 0;
  std::string Value;
  std::string ResourceName;  // the topic's "rn"
  std::string Address;       // the topic, parsed and serialized again
};

/// The message as the bus client hands it on: the envelope and the topic's parts.
inline ExtendedKoraMsg NewExtendedKoraMsg(korakit::Address topic, korakit::KoraMessage message) {
  ExtendedKoraMsg ext;
  ext.Message = std::move(message);
  ext.Address = topic.Serialize();
  ext.ResourceAddress = std::move(topic.ServiceAddress);
  ext.ResourceName = std::move(topic.ResourceName);
  return ext;
}

}  // namespace kora
