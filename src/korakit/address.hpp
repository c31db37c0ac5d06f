#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korakit {

/// A bus topic parsed into its key:value segments. A plain value.
struct Address {
  std::string GlobalPrefix;
  std::string PayloadType;      // "pt"
  std::string MsgType;          // "mt"
  std::string ResourceType;     // "rt"
  std::string ResourceName;     // "rn"
  std::string ResourceAddress;  // "ad" before "sv"
  std::string ServiceName;      // "sv"
  std::string ServiceAddress;   // "ad" after "sv"

  /// The topic text; fills an empty PayloadType with "j1" in the record itself.
  std::string Serialize();

  bool operator==(const Address&) const = default;
};

base::Result<Address> NewAddressFromString(std::string_view topic);
/// `NewAddressFromString` into `out`, a default address, which the reading of a publication
/// fills in place; on an error `out` holds what was read before it.
base::Error NewAddressFromString(std::string_view topic, Address& out);

}  // namespace korakit
