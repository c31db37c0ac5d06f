#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "korakit/koratype.hpp"

namespace korakit {

/// The bus message envelope. A plain value: copy freely, not synchronised.
struct KoraMessage {
  std::string Interface;  // "type"
  std::string Service;    // "serv"
  std::string ValueType;  // "val_t"
  korakit::Value Value;   // "val"
  std::string ValueObj;   // raw JSON text of "val" for a parsed "object"; not serialized
  std::optional<korakit::Tags> Tags;        // "tags"; absent is written as null
  std::optional<Props> Properties;          // "props"; absent is written as null
  std::optional<korakit::Storage> Storage;  // "storage"; left out when absent
  std::string Version;                      // "ver"
  std::string CorrelationID;                // "corid"
  std::string ResponseToTopic;              // "resp_to"; left out when empty
  std::string Source;                       // "src"; left out when empty
  std::string CreationTime;                 // "ctime"
  std::string UID;                          // "uid"
  std::string Topic;                        // "topic"; left out when empty

  /// The JSON form with the fixed key order.
  base::Result<std::string> SerializeToJson() const;

  base::Result<std::string> GetStringValue() const;
  base::Result<bool> GetBoolValue() const;
  base::Result<std::int32_t> GetIntValue() const;
  base::Result<std::map<std::string, std::string>> GetStrMapValue() const;
  base::Result<std::map<std::string, bool>> GetBoolMapValue() const;
};

/// A new outgoing message: version "1", the creation time now, a fresh random uid, and the
/// request's uid as correlation id when a request is given.
KoraMessage NewMessage(std::string type, std::string service, std::string value_type,
                       korakit::Value value, std::optional<Props> props,
                       std::optional<korakit::Tags> tags, const KoraMessage* request = nullptr);

/// Parses a payload; logs the header fields it cannot read and fails only on the value,
/// "props", "storage" or "tags".
base::Result<KoraMessage> NewMessageFromBytes(std::string_view payload);
/// `NewMessageFromBytes` into `out`, a default message, which the bus client's reading fills in
/// place; on an error `out` holds what was read before it.
base::Error NewMessageFromBytes(std::string_view payload, KoraMessage& out);

}  // namespace korakit
